// Starting, feeding and ending the program behind a screen.
#include "agent/server/pty_program.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "agent/server/process_reaper.h"
#include "agent/server/terminal_screen.h"

namespace varnel::agent {

using platform::UniqueFd;

namespace {

constexpr std::size_t PENDING_INPUT_LIMIT = 64 * 1024;  // bytes
constexpr auto REAP_BOUND = std::chrono::seconds(2);

// Runs in the child between fork and exec: only what a freshly forked process may do.
[[noreturn]] void exec_program(const std::vector<const char*>& argv) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) signal(sig, SIG_DFL);
    setenv("TERM", "xterm-256color", 1);
    unsetenv("COLUMNS");
    unsetenv("LINES");
    unsetenv("VARNEL_PASSWORD");
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
}

}  // namespace

PtyProgram::PtyProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<const char*> arguments;
    for (const auto& argument : argv) arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);

    winsize size{};
    size.ws_row = SCREEN_ROWS;
    size.ws_col = SCREEN_COLUMNS;
    int terminal = -1;
    pid_ = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("cannot create a pseudo-terminal");
    if (pid_ == 0) exec_program(arguments);
    terminal_ = UniqueFd(terminal);
    // Later screens' programs must not inherit this side: holding it would keep the terminal
    // open after the agent hangs up.
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    platform::set_nonblocking(terminal);
}

PtyProgram::~PtyProgram() {
    hang_up();
    reap();
}

PtyProgram::ReadResult PtyProgram::read_output(std::span<char> buffer, std::size_t& count) {
    const ssize_t result = ::read(terminal_.get(), buffer.data(), buffer.size());
    count = result > 0 ? static_cast<std::size_t>(result) : 0;
    if (result > 0) return ReadResult::data;
    if (result < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::nothing;
    // EIO: every holder of the terminal's other side has closed it; the program is gone.
    return ReadResult::ended;
}

void PtyProgram::queue_input(std::span<const char> bytes) {
    if (pending_input_.size() + bytes.size() > PENDING_INPUT_LIMIT) return;
    pending_input_.insert(pending_input_.end(), bytes.begin(), bytes.end());
    flush_input();
}

void PtyProgram::flush_input() {
    while (!pending_input_.empty()) {
        const ssize_t count = ::write(terminal_.get(), pending_input_.data(), pending_input_.size());
        if (count <= 0) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno != EAGAIN) pending_input_.clear();
            return;
        }
        pending_input_.erase(pending_input_.begin(), pending_input_.begin() + count);
    }
}

void PtyProgram::hang_up() {
    if (hung_up_ || pid_ <= 0) return;
    hung_up_ = true;
    terminal_.reset();
    signal_program(pid_, SIGHUP);
    signal_program(pid_, SIGTERM);
}

pid_t PtyProgram::release_process() {
    hang_up();
    return std::exchange(pid_, -1);
}

// Bounded: a program that ignores the hang-up and SIGTERM is killed after REAP_BOUND.
void PtyProgram::reap() {
    if (pid_ <= 0) return;
    ProcessReaper reaper(REAP_BOUND);
    reaper.adopt(std::exchange(pid_, -1), ProcessReaper::Clock::now());
    reaper.finish();
}

}  // namespace varnel::agent
