// Process-level helpers: terminal checks, the usage text's key wait, hiding an argument.
#include "platform/process.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::platform {

bool run_for_output(const std::vector<std::string>& argv, std::size_t limit, std::string& output,
                    std::string& error) {
    if (argv.empty()) {
        error = "no program to run";
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0) dup2(nothing, STDIN_FILENO);
        dup2(write_end.get(), STDOUT_FILENO);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    write_end.reset();
    output.clear();
    output.reserve(limit);
    char buffer[512];
    for (;;) {
        const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t room = limit - output.size();
        output.append(buffer, std::min(static_cast<std::size_t>(got), room));
    }
    wipe_secret(buffer, sizeof buffer);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        error = argv[0] + " ended through signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (WEXITSTATUS(status) == 127) {
        error = "cannot run " + argv[0];
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        error = argv[0] + " ended with status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    return true;
}

}  // namespace varnel::platform
