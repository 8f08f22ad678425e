// Script mode's options, read through their table: each takes its value from "--name=value" or
// the next word.
#include "shell/script_options.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/option_table.h"

namespace varnel::shell {
namespace {

// Recognises a script-mode command line and reads it into ScriptOptions. parse_script_options
// builds a table whose callbacks write straight into the options and a ScanState, and
// platform::scan_option_table runs them over the arguments. A callback answers with an empty
// string when it accepts its value and with the reason when it refuses. Once the scan is over, the
// counts in ScanState and the gathered steps decide which action was asked for, the server is
// settled, and order_steps puts the steps in running order last.
constexpr std::string_view SCRIPT_WORDS[] = {"--dump", "--send", "--list", "--control"};

// Without an equals sign find gives npos and the whole word is the name; "--send=ls" gives
// "--send".
std::string_view option_name(std::string_view argument) { return argument.substr(0, argument.find('=')); }

// The number must fill the whole text: for "5s" strtod stops at the "s", which is not the
// terminator, so it is refused. Infinity and NaN are refused too. On failure timeout_ms keeps its
// value.
bool parse_seconds(const std::string& text, int& timeout_ms) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) return false;
    // Rounded up, so that a tiny time-out never becomes 0: "0.0004" is 0.4 ms and gives 1. The
    // limit of 86400 seconds gives 86400000, which fits an int.
    timeout_ms = static_cast<int>(std::ceil(seconds * 1000));
    return true;
}

}  // namespace

// Written by hand, apart from the table in script_option_rows: a new row there does not show up
// here by itself.
const char* const SCRIPT_USAGE_TEXT =
    "varnel --dump [--screen NAME] [--format text|ansi|json] [--wait-for REGEX] [--timeout S] SERVER\n"
    "varnel --send KEYS [--screen NAME] [--wait-for REGEX] [--timeout S] SERVER\n"
    "varnel --list [--json]\n"
    "varnel --control SERVER   (commands on standard input, one JSON line in answer to each)\n"
    "  steps (--send, --wait-for, --wait-gone REGEX, --wait-quiet MS, --dump, --screen) run in the order given\n"
    "  also: -p RELAY, --password-file FILE, --accept-new-key, --tls-ca FILE, --tls require,\n"
    "        --allow-plain, --spx, --connect-timeout S\n"
    "  the password comes from VARNEL_PASSWORD, --password-file or the saved server's command\n";

bool is_script_command_line(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        // Words after "--" are no longer options, so a later "--dump" does not select script mode.
        if (argument == "--") return false;
        for (std::string_view word : SCRIPT_WORDS) {
            // Compared by name alone, so "--list=x" counts as script mode too and its error comes
            // from script mode's parser.
            if (option_name(argument) == word) return true;
        }
    }
    return false;
}

namespace {

// What the scan gathers beside the options themselves.
struct ScanState {
    // Counted rather than flagged, so that a repeated --list or --control can be refused.
    int lists = 0;
    int controls = 0;
    // The --send step that took words after its value: its last word may be the server.
    std::optional<std::size_t> send_with_following;
};

bool parse_milliseconds(const std::string& text, int& milliseconds) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test, since strtol reads it as 0 and 0 is in range here. A
    // number too large for long comes back as the largest long, which the upper limit refuses.
    if (text.empty() || *end != '\0' || value < 0 || value > 86400000) return false;
    milliseconds = static_cast<int>(value);
    return true;
}

// The table of script mode's options; each row writes into `options`.
std::vector<platform::OptionRow> script_option_rows(ScriptOptions& options, ScanState& scan) {
    // The callbacks outlive this function. They capture the kind by value and refer to the
    // caller's options, not to this helper, so only the options must live on until the scan ends.
    auto add_step = [&options](ScriptStepKind kind) {
        return [&options, kind](const std::string& value) {
            ScriptStep step;
            step.kind = kind;
            if (kind != ScriptStepKind::dump) step.words.push_back(value);
            options.steps.push_back(std::move(step));
            return std::string();
        };
    };
    auto text_into = [](std::string& target) {
        return [&target](const std::string& value) {
            target = value;
            return std::string();
        };
    };
    auto set_true = [](bool& target) {
        return [&target](const std::string&) {
            target = true;
            return std::string();
        };
    };
    return {
        {"--dump", add_step(ScriptStepKind::dump), false},
        {"--list",
         [&scan](const std::string&) {
             ++scan.lists;
             return std::string();
         },
         false},
        {"--control",
         [&scan](const std::string&) {
             ++scan.controls;
             return std::string();
         },
         false},
        {"--send", add_step(ScriptStepKind::send), true, false,
         [&options, &scan](const std::string& word) {
             // Runs for each word after the value, when the step at the back is still this --send.
             // "--send uptime Enter alpha" leaves the words uptime, Enter and alpha in one step.
             options.steps.back().words.push_back(word);
             // An index, not a pointer: later steps may make the vector move its elements. With
             // several such --send options the last one wins.
             scan.send_with_following = options.steps.size() - 1;
             return std::string();
         }},
        {"--screen", add_step(ScriptStepKind::screen)},
        {"--wait-for", add_step(ScriptStepKind::wait_for)},
        {"--wait-gone", add_step(ScriptStepKind::wait_gone)},
        {"--wait-quiet",
         [&options](const std::string& text) {
             ScriptStep step;
             step.kind = ScriptStepKind::wait_quiet;
             // parse_milliseconds lets 0 through, so it is refused here: a quiet time of 0 would
             // wait for nothing.
             if (!parse_milliseconds(text, step.milliseconds) || step.milliseconds == 0) {
                 return "--wait-quiet must be a number of milliseconds above 0, not \"" + text + "\"";
             }
             options.steps.push_back(std::move(step));
             return std::string();
         }},
        {"--format",
         [&options](const std::string& name) {
             const auto format = dump_format_named(name);
             if (!format) return "--format must be text, ansi or json, not \"" + name + "\"";
             options.format = *format;
             return std::string();
         }},
        {"--timeout",
         [&options](const std::string& text) {
             if (parse_seconds(text, options.timeout_ms)) return std::string();
             return "--timeout must be a number of seconds above 0, not \"" + text + "\"";
         }},
        {"--connect-timeout",
         [&options](const std::string& text) {
             if (parse_seconds(text, options.connect_timeout_ms)) return std::string();
             return "--connect-timeout must be a number of seconds above 0, not \"" + text + "\"";
         }},
        {"--password-file", text_into(options.password_file)},
        {"--tls-ca", text_into(options.tls_ca_file)},
        {"--accept-new-key", set_true(options.accept_new_key), false},
        {"--allow-plain", set_true(options.allow_plain), false},
        {"--tls",
         [&options](const std::string& text) {
             if (text != "require" && text != "required") return "--tls takes require, not \"" + text + "\"";
             options.require_tls = true;
             return std::string();
         }},
        {"--json", set_true(options.json), false},
        {"--spx",
         [&options](const std::string&) {
             options.spx_flag = 1;
             return std::string();
         },
         false},
        {"-p",
         [&options](const std::string& relay) {
             options.relay_text = relay;
             // Records that -p was there, whatever its text.
             options.relay_given = true;
             return std::string();
         }},
    };
}

std::size_t count_steps(const std::vector<ScriptStep>& steps, ScriptStepKind kind) {
    return static_cast<std::size_t>(std::ranges::count(steps, kind, &ScriptStep::kind));
}

// Moves the one step of a kind to the front or the back, keeping the others in their order.
void move_step(std::vector<ScriptStep>& steps, ScriptStepKind kind, bool to_front) {
    // Finds only the first step of the kind, so callers check beforehand that there is exactly
    // one.
    const auto one = std::ranges::find(steps, kind, &ScriptStep::kind);
    if (one == steps.end()) return;
    ScriptStep step = std::move(*one);
    steps.erase(one);
    // begin() and end() are taken after the erase, which invalidates earlier iterators from that
    // place on.
    steps.insert(to_front ? steps.begin() : steps.end(), std::move(step));
}

// The forms that came before steps (one --dump or one --send) keep their meaning: one --screen
// is the run's screen, the keys go before the waits, and the dump comes after them.
void order_steps(std::vector<ScriptStep>& steps) {
    const std::size_t dumps = count_steps(steps, ScriptStepKind::dump);
    const std::size_t sends = count_steps(steps, ScriptStepKind::send);
    // With two or more dumps and sends the order given is the order run. With none, as for
    // --control, there is nothing to arrange.
    if (dumps + sends != 1) return;
    move_step(steps, dumps == 1 ? ScriptStepKind::dump : ScriptStepKind::send, dumps == 0);
    // The screen moves last, to land ahead of the keys. "--wait-for x --send ls --screen b"
    // becomes send, wait, screen after the first move, then screen, send, wait.
    if (count_steps(steps, ScriptStepKind::screen) == 1) move_step(steps, ScriptStepKind::screen, true);
}

// The scan's refusal in script mode's words.
std::string refusal_words(const platform::OptionRefusal& refusal) {
    using Kind = platform::OptionRefusal::Kind;
    switch (refusal.kind) {
        case Kind::unknown: return "unknown option " + refusal.name + " in script mode";
        case Kind::needs_value: return refusal.name == "-p" ? "-p needs a relay host" : refusal.name + " needs a value";
        case Kind::takes_no_value: return refusal.name + " takes no value";
        // The option's own callback has already worded this refusal, so its text is passed on
        // below.
        case Kind::refused_value: break;
    }
    return refusal.error;
}

}  // namespace

bool parse_script_options(int argc, char** argv, ScriptOptions& options, std::string& error) {
    // Starts from the defaults, so a reused object carries nothing over from an earlier parse.
    options = ScriptOptions{};
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> positional;
    std::vector<int> positional_indexes;
    ScanState scan;
    // The rows refer to options and scan, so both must stay in place until the scan is done.
    const std::vector<platform::OptionRow> rows = script_option_rows(options, scan);
    platform::OptionWords words;
    words.double_dash_ends = true;
    words.positional = [&](std::size_t index) {
        positional.push_back(arguments[index]);
        // arguments leaves out the program's name, so its index 0 is argv[1].
        positional_indexes.push_back(static_cast<int>(index) + 1);
        return std::string();
    };
    // Positional words after a refusal still count, so that a password among them is hidden.
    const auto refusal = platform::scan_option_table(arguments, rows, words);
    // Must come before every return below, since the caller needs these indexes even when the
    // parse fails. For "--dump alpha word" the positional indexes are 2 and 3, and 3 is the extra
    // one.
    if (positional_indexes.size() > 1) {
        options.extra_arguments.assign(positional_indexes.begin() + 1, positional_indexes.end());
    }
    if (refusal) {
        error = refusal_words(*refusal);
        return false;
    }
    // Only dumps and sends count as acting: waits or a --screen alone give the run nothing to do.
    const bool acts = count_steps(options.steps, ScriptStepKind::dump) + count_steps(options.steps, ScriptStepKind::send) > 0;
    if (scan.controls > 0) {
        if (scan.controls > 1 || scan.lists > 0 || !options.steps.empty()) {
            error = "--control takes no steps: they come on standard input";
            return false;
        }
        // No return here: --control still needs exactly one server, which the checks below see to.
        // It has no steps, so the --send fallback and order_steps leave it alone.
        options.action = ScriptAction::control;
    } else if (scan.lists > 1 || (scan.lists == 1 && acts) || (scan.lists == 0 && !acts)) {
        error = "give one of --dump, --send and --list";
        return false;
    }
    if (scan.lists == 1) {
        options.action = ScriptAction::list;
        // "--list --screen b" gets past the test above, because --screen does not act, and is
        // refused here through its step.
        if (!positional.empty() || !options.steps.empty()) {
            error = "--list takes no server";
            return false;
        }
        return true;
    }
    // tmux's habit: `--send uptime Enter alpha`, the server last.
    if (positional.empty() && scan.send_with_following) {
        std::vector<std::string>& send_words = options.steps[*scan.send_with_following].words;
        positional.push_back(send_words.back());
        send_words.pop_back();
    }
    if (positional.empty()) {
        error = "no server given";
        return false;
    }
    if (positional.size() > 1) {
        // The message does not repeat the extra word, which may be a password.
        error = "script mode takes no password on the command line; use VARNEL_PASSWORD or --password-file";
        return false;
    }
    options.server = positional[0];
    // Reordering comes after the fallback above, because moving steps would make the index in
    // send_with_following stale.
    order_steps(options.steps);
    return true;
}

}  // namespace varnel::shell
