// Control mode's commands: each line read to a step, run, and answered with one JSON line.
#include "shell/script_control.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "shell/script_keys.h"
#include "shell/script_options.h"

namespace varnel::shell {

using platform::json_string_literal;

namespace {

// A command's result before it is written. run_control puts fields straight after "ok":true, so
// they must be empty or begin with a comma, and leaves them out when the status is not
// SCRIPT_DONE. Commands that need no step return a default outcome, which has to count as done.
struct Answer {
    ScriptOutcome outcome;
    std::string fields;  // ,"name":value... after "ok":true
};

// The refusals here carry SCRIPT_USAGE. They are made before the runner is called, and run_control
// goes on to the next command after one.
Answer refused(int status, std::string error) {
    Answer answer;
    answer.outcome.status = status;
    answer.outcome.error = std::move(error);
    return answer;
}

// The formatted dump as one line: its own newlines stand between JSON tokens only, since its
// strings escape theirs.
std::string one_line(const std::string& json) {
    // An answer ends at its newline, so one left inside would split it in two for the program
    // reading it.
    std::string line;
    for (char c : json) {
        if (c != '\n') line += c;
    }
    return line;
}

// No screens gives "[]". The active screen is found by comparing ids, so names may repeat.
std::string screens_json(const ScreenSnapshot& listed) {
    std::string out = "[";
    for (std::size_t i = 0; i < listed.screens.size(); ++i) {
        if (i > 0) out += ',';
        const ListedScreen& screen = listed.screens[i];
        out += "{\"id\":" + std::to_string(screen.id) + ",\"name\":" + json_string_literal(screen.name) +
               ",\"active\":" + (screen.id == listed.active_id ? "true" : "false") + "}";
    }
    return out + "]";
}

// Turns a command word and its argument into a step, runs it and shapes the answer. The time limit
// is the only state it owns; runner, glyphs and dump slot are references that must outlive it.
// `watch` and `quit` never get here, since run_control handles them itself.
class Control {
public:
    Control(ScriptStepRunner& runner, int timeout_ms, const platform::CodePageGlyphs& glyphs,
            std::optional<ScreenSnapshot>& dumped)
        : runner_(runner), timeout_ms_(timeout_ms), glyphs_(glyphs), dumped_(dumped) {}

    // run_control passes this to start_watch, so an earlier `timeout` command also holds for
    // `watch on`.
    int timeout_ms() const { return timeout_ms_; }

    Answer answer(const std::string& word, const std::string& argument) {
        if (word == "send") return send(argument);
        if (word == "wait") return pattern_step(ScriptStepKind::wait_for, argument);
        if (word == "wait-gone") return pattern_step(ScriptStepKind::wait_gone, argument);
        if (word == "wait-quiet") return wait_quiet(argument);
        if (word == "timeout") return set_timeout(argument);
        if (word == "dump") return dump(argument);
        if (word == "screen") return screen(argument);
        if (word == "screens") return {{}, ",\"screens\":" + screens_json(runner_.screens())};
        return refused(SCRIPT_USAGE, "unknown command \"" + word + "\"");
    }

private:
    // The fields are attached whatever the outcome; a failed step's are dropped when the line is
    // written.
    Answer run(const ScriptRunStep& step, std::string fields = {}) {
        Answer answer;
        answer.outcome = runner_.run_step(step, timeout_ms_);
        answer.fields = std::move(fields);
        return answer;
    }

    Answer send(const std::string& keys) {
        ScriptRunStep step;
        step.kind = ScriptStepKind::send;
        std::string error;
        // The whole argument is parsed before the step runs, so a bad key name late in the line
        // means that none of its keys go out.
        if (!parse_script_keys(keys, step.keys, error)) return refused(SCRIPT_USAGE, error);
        return run(step);
    }

    Answer pattern_step(ScriptStepKind kind, const std::string& pattern) {
        ScriptRunStep step;
        step.kind = kind;
        step.text = pattern;
        try {
            // The regex constructor throws on a bad pattern. Caught here, that costs one refused
            // command; uncaught, it would leave run_control and end the session.
            step.pattern.emplace(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error& failure) {
            return refused(SCRIPT_USAGE, "not a regular expression: " + std::string(failure.what()));
        }
        return run(step);
    }

    Answer wait_quiet(const std::string& text) {
        char* end = nullptr;
        const long milliseconds = std::strtol(text.c_str(), &end, 10);
        // *end refuses trailing text such as "500ms". The upper bound is tested while the value is
        // still a long, so the cast to int below cannot overflow; a number too big for strtol
        // comes back as LONG_MAX and fails the same test.
        if (text.empty() || *end != '\0' || milliseconds <= 0 || milliseconds > 86400000) {
            return refused(SCRIPT_USAGE, "wait-quiet takes milliseconds above 0");
        }
        ScriptRunStep step;
        step.kind = ScriptStepKind::wait_quiet;
        step.milliseconds = static_cast<int>(milliseconds);
        return run(step);
    }

    Answer set_timeout(const std::string& text) {
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        // strtod also reads "inf" and "nan". NaN compares false with both bounds, so without
        // isfinite it would pass and reach the cast to int.
        if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
            return refused(SCRIPT_USAGE, "timeout takes seconds above 0");
        }
        // Rounding up keeps a tiny limit from becoming zero: 0.0001 seconds is 0.1 ms and is
        // stored as 1. The largest, 86400 seconds, is 86400000 and fits an int.
        timeout_ms_ = static_cast<int>(std::ceil(seconds * 1000));
        return {{}, ",\"timeout\":" + text};
    }

    Answer dump(const std::string& format_name) {
        const std::optional<DumpFormat> format = dump_format_named(format_name.empty() ? "text" : format_name);
        if (!format) return refused(SCRIPT_USAGE, "dump takes text, ansi or json");
        ScriptRunStep step;
        step.kind = ScriptStepKind::dump;
        // The slot is filled from outside while the step runs. Emptying it first keeps an earlier
        // command's screen from being answered as this one.
        dumped_.reset();
        Answer answer = run(step);
        if (answer.outcome.status != SCRIPT_DONE || !dumped_) return answer;
        const std::string formatted = format_screen(*dumped_, *format, glyphs_);
        if (*format == DumpFormat::json) {
            answer.fields = ",\"screen\":" + one_line(formatted);
        } else {
            std::vector<std::string> rows;
            std::string row;
            // A row is stored when its newline is met, so "ab\ncd\n" gives two rows and no empty
            // third one.
            for (char c : formatted) {
                if (c != '\n') {
                    row += c;
                    continue;
                }
                rows.push_back(std::move(row));
                // A moved-from string has unspecified contents, so it must be cleared before the
                // next row is gathered.
                row.clear();
            }
            answer.fields = ",\"rows\":[";
            for (std::size_t i = 0; i < rows.size(); ++i) answer.fields += (i > 0 ? "," : "") + json_string_literal(rows[i]);
            answer.fields += "]";
        }
        return answer;
    }

    Answer screen(const std::string& name) {
        if (name.empty()) return refused(SCRIPT_USAGE, "screen takes a name");
        ScriptRunStep step;
        step.kind = ScriptStepKind::screen;
        step.text = name;
        return run(step);
    }

    ScriptStepRunner& runner_;
    // In milliseconds; changed only by set_timeout and used for each step run after that.
    int timeout_ms_;
    const platform::CodePageGlyphs& glyphs_;
    std::optional<ScreenSnapshot>& dumped_;
};

// The "event" key in place of "ok" lets the reader tell these lines from answers to its commands.
std::string changed_rows_json(const std::vector<ChangedRow>& changed) {
    std::string out = "{\"event\":\"screen\",\"rows\":[";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"row\":" + std::to_string(changed[i].row) + ",\"text\":" + json_string_literal(changed[i].text) + "}";
    }
    return out + "]}";
}

// `watch on` and `watch off`: whether the changes are told from now on.
Answer set_watch(ScriptStepRunner& runner, const ControlStreams& streams, int timeout_ms, const std::string& argument,
                 bool& watching) {
    // Only the flag changes and the runner is not told. This comes before the input check, so
    // `watch off` is accepted on systems where `watch on` is refused.
    if (argument == "off") {
        watching = false;
        return {};
    }
    if (argument != "on") return refused(SCRIPT_USAGE, "watch takes on or off");
    // run_control dereferences streams.input whenever watching is true, and this check is what
    // makes that valid.
    if (streams.input == nullptr) {
        return refused(SCRIPT_USAGE,
                       "watch is not available on this system: standard input cannot be waited on together with the "
                       "server; use wait-quiet and dump instead");
    }
    Answer answer;
    answer.outcome = runner.start_watch(timeout_ms);
    // A failed start also ends a watch that was already on.
    watching = answer.outcome.status == SCRIPT_DONE;
    return answer;
}

// The command word and the rest of the line after the blanks that follow it.
void split_command(const std::string& line, std::string& word, std::string& argument) {
    // A blank line leaves word empty, and run_control skips it without an answer.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    const std::size_t end = line.find_first_of(" \t", start);
    word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return;
    const std::size_t rest = line.find_first_not_of(" \t", end);
    // Only the blanks before the argument go; those at its end stay, so "wait foo " looks for
    // "foo" with a blank after it. "send  ls Enter" gives "send" and "ls Enter".
    if (rest != std::string::npos) argument = line.substr(rest);
}

}  // namespace

std::string control_failure(const ScriptOutcome& outcome) {
    return "{\"ok\":false,\"error\":" + json_string_literal(outcome.error) +
           ",\"status\":" + std::to_string(outcome.status) + "}";
}

ScriptOutcome run_control(ScriptStepRunner& runner, const ControlStreams& streams, int timeout_ms,
                          const platform::CodePageGlyphs& glyphs, std::optional<ScreenSnapshot>& dumped) {
    Control control(runner, timeout_ms, glyphs, dumped);
    bool watching = false;
    // Called from inside watch_until_input, before the next command is read, so an event cannot
    // fall between a command and its answer.
    const RowsAnnounced announce = [&](const std::vector<ChangedRow>& changed) {
        streams.write_line(changed_rows_json(changed));
    };
    for (;;) {
        if (watching) {
            // Returns once input is ready or watching fails, so the read below follows at once
            // while a watch is on.
            const ScriptOutcome watched = runner.watch_until_input(*streams.input, announce);
            if (watched.status != SCRIPT_DONE) {
                // No command asked for this: an event, not an answer. Watching ends with it.
                streams.write_line("{\"event\":\"watch-ended\",\"error\":" + json_string_literal(watched.error) +
                                   ",\"status\":" + std::to_string(watched.status) + "}");
                watching = false;
                // Any other failure stops only the watch, and the loop goes on to read the next
                // command.
                if (watched.status == SCRIPT_CONNECTION_FAILED) return watched;
            }
        }
        const std::optional<std::string> read = streams.read_line();
        if (!read) break;
        std::string line = *read;
        // Lines ended by "\r\n" would otherwise leave '\r' at the end of the argument, or of the
        // word: "quit\r" would be unknown.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string word;
        std::string argument;
        split_command(line, word, argument);
        if (word.empty()) continue;
        if (word == "quit") {
            streams.write_line("{\"ok\":true}");
            break;
        }
        const Answer answer = word == "watch" ? set_watch(runner, streams, control.timeout_ms(), argument, watching)
                                              : control.answer(word, argument);
        if (answer.outcome.status == SCRIPT_DONE) {
            streams.write_line("{\"ok\":true" + answer.fields + "}");
            continue;
        }
        // Written before the return below, because run_screen_command takes any failed outcome
        // from here as already answered and adds no JSON line of its own.
        streams.write_line(control_failure(answer.outcome));
        // The session is gone: nothing more can be answered.
        if (answer.outcome.status == SCRIPT_CONNECTION_FAILED) return answer.outcome;
    }
    // `quit` and the end of input both end as done.
    return {};
}

}  // namespace varnel::shell
