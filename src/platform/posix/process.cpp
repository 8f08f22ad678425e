// Process-level helpers: terminal checks, the usage text's key wait, hiding an argument.
#include "platform/process.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/secret.h"

namespace varnel::platform {

bool standard_streams_are_terminals() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

void wait_for_single_key() {
    termios saved{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // A key may send several bytes (an arrow is three); take them all so none reach the shell.
    unsigned char buffer[64];
    (void)!read(STDIN_FILENO, buffer, sizeof buffer);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
}

void hide_argument(char* argument) {
    if (argument) wipe_secret(argument, std::strlen(argument));
}

}  // namespace varnel::platform

#include "platform/socket.h"

namespace varnel::platform {

int start_network() {
    ignore_broken_pipe_signal();
    return 0;
}

void stop_network() {}

}  // namespace varnel::platform
