// Running a companion program in the background and reading its listening port.
#include "harness/companion_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace varnel::e2e {

CompanionProcess::CompanionProcess(std::vector<std::string> argv,
                                   const std::vector<std::pair<std::string, std::string>>& environment) {
    int pipe_fds[2];
    // Both pipe ends close on exec, but the copy dup2 puts on stderr does not carry that flag, so
    // the program keeps just its stderr, and the parent sees end of file once that closes.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(argument.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    stderr_ = platform::UniqueFd(pipe_fds[0]);
}

// A pid_ of -1 means stop_with has already reaped the child; signalling the old number could hit
// an unrelated process.
CompanionProcess::~CompanionProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> CompanionProcess::port(std::chrono::milliseconds bound, std::string_view marker_text) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto marker = output_.find(marker_text);
        // The number is parsed only once its line is complete, so a read that stops mid-number
        // cannot give a short port. With marker text "port " and output "port 4100\n", marker is 0
        // and end is 9, leaving 4 characters from offset 5: "4100".
        const auto end = marker == std::string::npos ? marker : output_.find('\n', marker);
        if (end != std::string::npos) {
            return std::stoi(output_.substr(marker + marker_text.size(), end - marker - marker_text.size()));
        }
        if (!read_more(100)) return std::nullopt;
    }
    return std::nullopt;
}

// False means end of file or a failed read; a wait that passes without data still returns true, so
// callers need their own deadline or a size check.
bool CompanionProcess::read_more(int wait_ms) {
    pollfd fd{stderr_.get(), POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) <= 0) return true;
    char buffer[512];
    const ssize_t count = ::read(stderr_.get(), buffer, sizeof buffer);
    if (count <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
}

std::string CompanionProcess::output() {
    while (true) {
        const std::size_t before = output_.size();
        if (!read_more(0) || output_.size() == before) return output_;
    }
}

// The text is looked for before the deadline is checked, so even a zero bound examines what has
// already arrived.
bool CompanionProcess::wait_for_output(std::string_view text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!read_more(50)) return output_.find(text) != std::string::npos;
    }
    return true;
}

// Empty both when a signal ended the program and when the bound passed; in the latter case pid_
// stays set and the destructor kills it.
std::optional<int> CompanionProcess::stop_with(int signal, std::chrono::milliseconds bound) {
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
        }
        // Polling no descriptors is just a 20 ms sleep between checks.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);
    }
    return std::nullopt;
}

}  // namespace varnel::e2e
