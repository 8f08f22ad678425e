// Reaping ended screens' programs: pidfds in the loop's poll, SIGKILL after a grace period.
#include "agent/server/process_reaper.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "platform/deadline.h"

namespace varnel::agent {

using platform::UniqueFd;

namespace {

// Without pidfds the loop looks again this often while a process is waited for.
constexpr auto RECHECK = std::chrono::milliseconds(50);

bool collected(pid_t pid) {
    const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
    return result == pid || (result < 0 && errno == ECHILD);
}

// Through syscall(): this glibc's <sys/pidfd.h> declares the wrapper without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

void signal_program(pid_t pid, int signal) {
    ::kill(-pid, signal);
    ::kill(pid, signal);
}

void ProcessReaper::adopt(pid_t pid, Clock::time_point now) {
    if (pid <= 0) return;
    if (collected(pid)) return;
    children_.push_back({pid, UniqueFd(open_pidfd(pid)), now + grace_});
}

void ProcessReaper::reap(Clock::time_point now) {
    std::erase_if(children_, [&](Child& child) {
        if (collected(child.pid)) return true;
        if (!child.killed && now >= child.kill_at) {
            signal_program(child.pid, SIGKILL);
            child.killed = true;
        }
        return false;
    });
}

std::optional<ProcessReaper::Clock::time_point> ProcessReaper::next_check(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const auto& child : children_) {
        auto when = child.killed ? now + RECHECK : child.kill_at;
        if (!child.pidfd.valid()) when = std::min(when, now + RECHECK);
        if (!next || when < *next) next = when;
    }
    return next;
}

void ProcessReaper::finish() {
    while (!children_.empty()) {
        const auto now = Clock::now();
        reap(now);
        if (children_.empty()) break;
        const auto next = next_check(now).value_or(now + RECHECK);
        pollfd ready{children_.front().pidfd.get(), POLLIN, 0};
        const int wait_ms = platform::milliseconds_until(next, now);
        ::poll(&ready, 1, std::min(wait_ms, static_cast<int>(RECHECK.count())));
    }
}

}  // namespace varnel::agent
