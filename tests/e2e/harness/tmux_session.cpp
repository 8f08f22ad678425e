// A private tmux server with one pane of a fixed size running the program under test: keys in;
// screen, title, terminal modes, exit status and the terminal's line settings out.
#include "harness/tmux_session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness/process_runner.h"

namespace varnel::e2e {
namespace {

// The pause between two tries in wait_for. The time a try itself takes, often a whole tmux client
// run, comes on top of it.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
// One tmux client call; far above what a healthy server needs.
constexpr auto TMUX_CALL_BOUND = std::chrono::seconds(10);

// The process id keeps apart test binaries that run at the same time, the counter keeps apart
// sessions within one: process 4321 gets varnel-e2e-4321-0, then varnel-e2e-4321-1. The counter is
// atomic, so two threads never draw the same number.
std::string unique_socket_name() {
    static std::atomic<int> counter{0};
    return "varnel-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// tmux ends a reply with a newline, which would spoil comparisons such as == "1" and the pane id
// handed back to -t.
std::string without_trailing_newline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Strips spaces only; a row of nothing but spaces becomes empty.
std::string without_trailing_blanks(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::filesystem::path make_scratch_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-e2e-XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so pattern must be writable and
    // holds the real path only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch directory in " + pattern);
    return pattern;
}

// The runner first, then `env`, which runs the program in place (same pid) with the environment
// changed. Several words also keep tmux from passing the line through a shell.
std::vector<std::string> pane_command_line(const PaneOptions& options, const std::filesystem::path& status_file) {
    std::vector<std::string> line{PANE_RUNNER_BINARY, status_file.string(), "env"};
    // env takes its -u options before the NAME=value words, and those before the program. A name
    // that is both unset and given a value therefore ends up set.
    for (const auto& name : options.unset_environment) {
        line.push_back("-u");
        line.push_back(name);
    }
    for (const auto& [name, value] : options.environment) line.push_back(name + "=" + value);
    line.insert(line.end(), options.command.begin(), options.command.end());
    return line;
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// The text after "key " on the line that starts with it, if any.
std::optional<std::string> value_of(const std::vector<std::string>& lines, std::string_view key) {
    // The first matching line wins. The space test keeps a key from matching a longer word: for
    // "exit", the line "exit 3" gives "3", while "exited 3" and a bare "exit" give nothing.
    for (const auto& line : lines) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ' ') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

bool ProgramExit::flag_on_after(std::string_view flag) const {
    // Compares whole words, so "echo" is not found in "-echo", the name stty gives to the flag
    // when it is off.
    return std::find(terminal_after.begin(), terminal_after.end(), flag) != terminal_after.end();
}

TmuxSession::TmuxSession(const PaneOptions& options)
    : scratch_directory_(make_scratch_directory()),
      status_file_(scratch_directory_ / "status"),
      socket_name_(unique_socket_name()),
      columns_(options.columns),
      rows_(options.rows) {
    // With no program to run, env would print its environment and exit with 0, which would look
    // like a successful run.
    if (options.command.empty()) throw std::invalid_argument("TmuxSession: no command");
    // Options come before the session so they hold from the pane's first byte. A pane that stays
    // after its process has gone keeps the screen for failure messages, should the runner fail.
    std::vector<std::string> arguments{
        "set-option", "-g", "default-terminal", pane_terminal_type(), ";",
        "set-option", "-g", "status", "off", ";",
        "set-option", "-g", "remain-on-exit", "on", ";",
        "set-option", "-g", "history-limit", "0", ";",
        "new-session", "-d", "-P", "-F", "#{pane_id}",
        "-x", std::to_string(columns_), "-y", std::to_string(rows_)};
    // This has to come before the command words: tmux stops reading new-session's options at the
    // first word that is not one.
    if (!options.working_directory.empty()) {
        arguments.push_back("-c");
        arguments.push_back(options.working_directory);
    }
    auto command = pane_command_line(options, status_file_);
    arguments.insert(arguments.end(), command.begin(), command.end());
    // The options and the session go in one client call, since a server left without sessions
    // exits by default and would lose the options. -P with -F makes new-session print the pane's
    // id, such as %0, which later calls use as their target.
    pane_id_ = without_trailing_newline(tmux(arguments));
}

TmuxSession::~TmuxSession() {
    try {
        // Calls run_process directly because tmux() throws on a non-zero status, and a server that
        // has already gone is no problem here. The server goes before the directory, as the runner
        // in its pane writes the status file there.
        run_process({.argv = {"tmux", "-L", socket_name_, "kill-server"}, .unset_environment = {"TMUX", "TMUX_PANE"}});
    } catch (...) {
        // A destructor has nowhere to report to; the server ends with its last pane anyway.
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch_directory_, ignored);
}

std::string TmuxSession::tmux(const std::vector<std::string>& arguments) {
    // -L selects this session's server and -f /dev/null keeps the user's configuration out. The
    // arguments must not be empty, since the error messages name the first one.
    ProcessRequest request{.argv = {"tmux", "-L", socket_name_, "-f", "/dev/null"},
                           .unset_environment = {"TMUX", "TMUX_PANE"},
                           .bound = TMUX_CALL_BOUND};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = run_process(request);
    if (result.timed_out) throw std::runtime_error("tmux " + arguments.front() + " did not answer");
    if (result.exit_status != 0) {
        throw std::runtime_error("tmux " + arguments.front() + " failed: " + result.standard_error);
    }
    return result.standard_output;
}

std::string TmuxSession::query(std::string_view format) {
    return without_trailing_newline(tmux({"display-message", "-p", "-t", pane_id_, std::string(format)}));
}

// -l turns off the lookup of key names: "Enter" is typed as five letters here, but pressed as a
// key by send_keys.
void TmuxSession::send_text(std::string_view text) { tmux({"send-keys", "-t", pane_id_, "-l", std::string(text)}); }

void TmuxSession::send_keys(const std::vector<std::string>& key_names) {
    std::vector<std::string> arguments{"send-keys", "-t", pane_id_};
    arguments.insert(arguments.end(), key_names.begin(), key_names.end());
    tmux(arguments);
}

std::vector<std::string> TmuxSession::capture() {
    std::istringstream text(tmux({"capture-pane", "-p", "-t", pane_id_}));
    std::vector<std::string> rows;
    // The count is tested before getline, so no more than rows_ lines are taken.
    for (std::string row; static_cast<int>(rows.size()) < rows_ && std::getline(text, row);) {
        rows.push_back(without_trailing_blanks(row));
    }
    // A short capture is filled up with empty rows, so callers can index a row without checking
    // the size.
    rows.resize(static_cast<std::size_t>(rows_));
    return rows;
}

// -N keeps trailing spaces, which matter here because a blank cell can still have a background
// colour.
std::string TmuxSession::capture_with_escapes() { return tmux({"capture-pane", "-p", "-e", "-N", "-t", pane_id_}); }

StyledScreen TmuxSession::capture_styled() { return parse_styled_capture(capture_with_escapes(), columns_, rows_); }

std::string TmuxSession::screen_dump() {
    std::string dump;
    auto rows = capture();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Numbers match the indices of capture(), padded to two places: " 9|" lines up with "10|".
        dump += (i < 10 ? " " : "") + std::to_string(i) + "|" + rows[i] + "\n";
    }
    return dump;
}

bool TmuxSession::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // With a bound of zero the loop is skipped and this is the only try, which makes a check
    // without waiting possible. A slow condition can run past the bound, as it is never
    // interrupted.
    return condition();
}

bool TmuxSession::wait_for_text(std::string_view text, std::chrono::milliseconds bound) {
    return wait_for(
        [&] {
            // Rows are searched one by one with their trailing blanks gone, so text that wraps
            // onto the next row is not found.
            for (const auto& row : capture()) {
                if (row.find(text) != std::string::npos) return true;
            }
            return false;
        },
        bound);
}

bool TmuxSession::wait_for_exit(std::chrono::milliseconds bound) {
    // Relies on the status file, not on the pane's process, because the runner stays alive after
    // the program ends.
    return wait_for([&] { return program_exit().has_value(); }, bound);
}

std::vector<std::string> TmuxSession::status_lines() {
    // Before the runner has created the file the stream fails to open and reads as empty, giving
    // no lines.
    std::ifstream file(status_file_);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A line without its newline may still be being written; it is read on the next poll.
    std::vector<std::string> lines;
    // "pid 12\nexi" yields just "pid 12".
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::optional<ProgramExit> TmuxSession::program_exit() {
    auto lines = status_lines();
    auto status = value_of(lines, "exit");
    auto signal = value_of(lines, "signal");
    // The runner writes the ending last, so the other lines are complete once it is there.
    if (!status && !signal) return std::nullopt;
    ProgramExit exit;
    if (status) exit.status = std::stoi(*status);
    if (signal) exit.signal = std::stoi(*signal);
    exit.terminal_before = words_of(value_of(lines, "before").value_or(""));
    exit.terminal_after = words_of(value_of(lines, "after").value_or(""));
    // -1 marks a missing line, as 0 means that no input was left unread.
    exit.pending_input_bytes = std::stoi(value_of(lines, "pending").value_or("-1"));
    return exit;
}

pid_t TmuxSession::program_pid() {
    std::optional<std::string> pid;
    // The condition stores what it finds, so pid itself tells whether the wait succeeded and the
    // result can be dropped.
    wait_for([&] { return (pid = value_of(status_lines(), "pid")).has_value(); });
    if (!pid) throw std::runtime_error("the program was not started:\n" + screen_dump());
    return static_cast<pid_t>(std::stol(*pid));
}

std::string TmuxSession::pane_title() { return query("#{pane_title}"); }

bool TmuxSession::alternate_screen_on() { return query("#{alternate_on}") == "1"; }

bool TmuxSession::cursor_visible() { return query("#{cursor_flag}") == "1"; }

bool TmuxSession::keypad_application_mode() { return query("#{keypad_flag}") == "1"; }

bool tmux_available() { return program_runs("tmux", "-V"); }

std::string pane_terminal_type() {
    // infocmp fails for a terminal the database lacks. The static keeps the answer, so the lookup
    // runs once per test process.
    static const std::string type = program_runs("infocmp", "tmux-256color") ? "tmux-256color" : "screen-256color";
    return type;
}

}  // namespace varnel::e2e
