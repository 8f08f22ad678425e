// Process-level helpers: terminal checks, the usage text's key wait, hiding an argument.
#include "platform/process.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/secret.h"

namespace varnel::platform {

// Deals with the process and its surroundings: the terminal it runs on, its argument memory, its
// signals and the programs it starts. The key wait changes the terminal settings around a single
// read and then restores them. run_for_output forks a child with its output on a pipe, reads until
// end of file or the deadline, then collects the exit status and turns a failure into an error
// text.
bool standard_streams_are_terminals() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

void wait_for_single_key() {
    termios saved{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    // Without ICANON a read returns on the first byte instead of waiting for Enter, and without
    // ECHO the key is not shown.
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
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    ignore_broken_pipe_signal();
    return 0;
}

void stop_network() {}

}  // namespace varnel::platform

#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <ctime>

#include <cerrno>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::platform {

bool run_for_output(const std::vector<std::string>& argv, std::size_t limit, int time_limit_ms, std::string& output,
                    std::string& error) {
    if (argv.empty()) {
        error = "no program to run";
        return false;
    }
    int ends[2];
    // Both ends close on exec; the copy dup2 makes on standard output does not carry that flag, so
    // the program holds just that one.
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
        // _exit skips the exit handlers and the buffered output copied from the parent.
        _exit(127);
    }
    // While the parent held a write end, read would not report end of file after the child
    // finished.
    write_end.reset();
    output.clear();
    // Room for the whole limit up front keeps append from moving the text and leaving an unwiped
    // copy behind.
    output.reserve(limit);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(time_limit_ms, 0));
    bool late = false;
    char buffer[512];
    for (;;) {
        if (time_limit_ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{read_end.get(), POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                late = true;
                break;
            }
        }
        const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Reading goes on past the limit and drops the surplus, so the child does not block on a
        // full pipe. With limit 100 and 90 held, a read of 50 adds 10.
        const std::size_t room = limit - output.size();
        output.append(buffer, std::min(static_cast<std::size_t>(got), room));
    }
    wipe_secret(buffer, sizeof buffer);
    int status = 0;
    // A program may close its output and go on running: its end is waited for within the time too.
    while (time_limit_ms >= 0 && !late) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            late = true;
            break;
        }
        const timespec nap{0, 10'000'000};
        nanosleep(&nap, nullptr);
    }
    // Past its time the program is stopped, whatever it was doing; it must not outlive the run.
    if (late) kill(child, SIGKILL);
    // Blocks until the child is reaped, so no zombie remains; otherwise the loop above has already
    // collected it.
    if (late || time_limit_ms < 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (late) {
        wipe_secret(output);
        output.clear();
        const std::string limit_text = time_limit_ms % 1000 == 0 ? std::to_string(time_limit_ms / 1000) + " s"
                                                                 : std::to_string(time_limit_ms) + " ms";
        error = argv[0] + " took longer than " + limit_text + " and was stopped";
        return false;
    }
    if (WIFSIGNALED(status)) {
        error = argv[0] + " ended through signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    // The child exits with 127 when execvp fails, so a program that itself ends with 127 is
    // reported the same way.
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
