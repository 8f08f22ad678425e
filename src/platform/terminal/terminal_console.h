// The real console: an ncursesw terminal showing the 80 x 25 grid, with raw keyboard input.
#pragma once

#include <memory>

#include "platform/console.h"
#include "platform/terminal/screen_recording.h"

namespace varnel::platform {

struct TerminalConsoleOptions {
    int input_fd = 0;
    int output_fd = 1;
    // Restore the terminal on SIGTERM, SIGHUP, SIGQUIT and crash signals, and repaint on
    // SIGWINCH. Off only for benchmarks that drive several consoles in one process.
    bool handle_signals = true;
    // Where every refresh is recorded as well; none for no recording. Shared, so the one who
    // made it can also keep it.
    std::shared_ptr<ScreenRecording> recording;
};

// Nothing touches the terminal until open_own_console().
std::unique_ptr<Console> make_terminal_console(TerminalConsoleOptions options = {});

}  // namespace varnel::platform
