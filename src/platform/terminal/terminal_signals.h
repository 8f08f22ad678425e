// Signals while the terminal is ours: put it back before the process dies, and turn SIGWINCH
// into a byte on a pipe that the input reader watches.
#pragma once

#include <string_view>

#include "platform/posix/unique_fd.h"

struct termios;

namespace varnel::platform {

// One at a time: the handlers are the process's, so a second installer takes them over.
class TerminalSignals {
public:
    TerminalSignals() = default;
    ~TerminalSignals();
    TerminalSignals(const TerminalSignals&) = delete;
    TerminalSignals& operator=(const TerminalSignals&) = delete;

    // Takes SIGTERM, SIGHUP, SIGQUIT, SIGINT, the crash signals and SIGWINCH, ignores SIGPIPE and
    // SIGTSTP. Call before ncurses starts: it leaves alone the signals that already have handlers.
    void install();
    // From now on a terminating or crash signal writes `restore_bytes` to output_fd and, when
    // `saved_modes` is given, puts those modes back on input_fd before the process ends with
    // that signal's status.
    void arm(std::string_view restore_bytes, int output_fd, int input_fd, const termios* saved_modes);
    // Disarms and gives the previous handlers back; SIGPIPE stays ignored, for the sockets' sake.
    void uninstall();

    // Readable after each SIGWINCH; -1 while not installed.
    int resize_fd() const { return resize_read_.get(); }

private:
    bool installed_ = false;
    UniqueFd resize_read_;
    // The handler reads its own copy of the number; this owner closes it once that copy is gone.
    UniqueFd resize_write_;
};

}  // namespace varnel::platform
