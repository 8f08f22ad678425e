// The keystroke bench's screen program: echoes every key it reads at one fixed cell.
//
// usage: key_echo
// Puts its terminal in raw mode, clears the screen with a short notice on it, then writes each
// byte it reads at row 12, column 40 (an absolute move and the byte, as a full-screen program
// would). Ends when its input ends or after 10 minutes without a key.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int IDLE_LIMIT_MS = 10 * 60 * 1000;

bool write_all(const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, length);
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int main() {
    termios modes{};
    if (::tcgetattr(STDIN_FILENO, &modes) == 0) {
        ::cfmakeraw(&modes);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    }
    const char intro[] = "\x1b[H\x1b[2Jkey echo: each key shows at row 12, column 40";
    if (!write_all(intro, sizeof intro - 1)) return 1;
    char echo[] = "\x1b[12;40H?";
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, IDLE_LIMIT_MS) <= 0) return 0;
        char key = 0;
        if (::read(STDIN_FILENO, &key, 1) != 1) return 0;
        echo[sizeof echo - 2] = key;
        if (!write_all(echo, sizeof echo - 1)) return 1;
    }
}
