// A private tmux server with one pane of a fixed size running the program under test: keys in;
// screen, title, terminal modes, exit status and the terminal's line settings out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/styled_screen.h"

namespace varnel::e2e {

constexpr auto DEFAULT_BOUND = std::chrono::seconds(10);

struct PaneOptions {
    // The program and its arguments, started without a shell (wrap it in /bin/sh -c for one).
    std::vector<std::string> command;
    // Empty means the test's own working directory.
    std::string working_directory;
    // Applied on top of the test's environment, which the program otherwise inherits; TERM is
    // the pane's.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset_environment;
    int columns = 80;
    int rows = 25;
};

// How the program ended, and the terminal's line settings around its run, named as stty names
// them ("echo", "-icanon", "opost"...).
struct ProgramExit {
    std::optional<int> status;  // it exited
    std::optional<int> signal;  // a signal killed it
    std::vector<std::string> terminal_before;
    std::vector<std::string> terminal_after;
    // Bytes of terminal input the program left unread: keys a shell after it would receive.
    int pending_input_bytes = 0;

    bool flag_on_after(std::string_view flag) const;
};

// Owns a tmux server on a socket name of its own (never the user's server nor their
// configuration) and a scratch directory. The pane's first process is a small runner that starts
// the program as its only child, records how it ends and then stays, so the pane's modes can
// still be read after the program has gone. Every method runs a tmux client and blocks until it
// answers; a failing tmux command throws std::runtime_error with tmux's message. Not
// thread-safe: one test, one session.
class TmuxSession {
public:
    // Starts the server and the program; throws when tmux cannot.
    explicit TmuxSession(const PaneOptions& options);
    // Kills the server and with it whatever still runs in the pane; removes the scratch directory.
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // Types the text as it is, byte for byte.
    void send_text(std::string_view text);
    // Presses keys by tmux's names: "Enter", "Escape", "Space", "F1", "M-F2", "C-c", "KP*", "Up"...
    void send_keys(const std::vector<std::string>& key_names);

    // The visible rows, exactly `rows` of them, trailing blanks removed.
    std::vector<std::string> capture();
    // The visible rows with SGR codes, trailing blanks kept.
    std::string capture_with_escapes();
    StyledScreen capture_styled();
    // The visible rows numbered, for failure messages.
    std::string screen_dump();

    // Polls `condition` every 20 ms until it holds (true) or `bound` has passed (false). The
    // condition is always tried once more at the bound.
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds bound = DEFAULT_BOUND);
    bool wait_for_text(std::string_view text, std::chrono::milliseconds bound = DEFAULT_BOUND);
    // True once the program has ended within the bound; program_exit() then has the details.
    bool wait_for_exit(std::chrono::milliseconds bound = DEFAULT_BOUND);

    // Empty while the program runs.
    std::optional<ProgramExit> program_exit();
    // The program's process, for signalling it. Waits within DEFAULT_BOUND for it to be started;
    // throws when it is not.
    pid_t program_pid();
    std::string pane_title();
    // Terminal modes of the pane as tmux tracks them.
    bool alternate_screen_on();
    bool cursor_visible();
    bool keypad_application_mode();

    // A tmux format expanded for the pane, e.g. "#{pane_width}".
    std::string query(std::string_view format);
    // Runs any tmux command against this server; returns its standard output.
    std::string tmux(const std::vector<std::string>& arguments);

private:
    std::vector<std::string> status_lines();

    std::filesystem::path scratch_directory_;
    std::filesystem::path status_file_;
    std::string socket_name_;
    std::string pane_id_;
    int columns_;
    int rows_;
};

// True when a tmux binary can be started.
bool tmux_available();

// tmux-256color where the terminfo database knows it, else screen-256color.
std::string pane_terminal_type();

}  // namespace varnel::e2e
