// Waits for the programs of ended screens without holding up the agent's loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::agent {

// Sends `signal` to the program's process group and to the program itself, should it have left
// the group.
void signal_program(pid_t pid, int signal);

// Each adopted process has already been told to end (hung up, SIGTERM). The loop polls each
// one's descriptor (a pidfd, readable once the process has ended) and calls reap(); a process
// still there after the grace period gets SIGKILL, which ignoring signals cannot stop.
class ProcessReaper {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProcessReaper(std::chrono::milliseconds grace) : grace_(grace) {}
    // Waits for every process left, within its grace, then kills it.
    ~ProcessReaper() { finish(); }
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;

    void adopt(pid_t pid, Clock::time_point now);

    // For the loop's poll: one descriptor per process, in order; -1 where the system has no
    // pidfd, in which case next_check() asks the loop to come back soon.
    std::size_t count() const { return children_.size(); }
    int fd_at(std::size_t index) const { return children_[index].pidfd.get(); }
    pid_t pid_at(std::size_t index) const { return children_[index].pid; }
    // Collects the processes that ended and kills those whose grace has passed.
    void reap(Clock::time_point now);
    // When reap() has work to do next, if ever.
    std::optional<Clock::time_point> next_check(Clock::time_point now) const;

    // Blocks until every process is gone: each is killed when its grace runs out.
    void finish();

private:
    struct Child {
        pid_t pid;
        platform::UniqueFd pidfd;
        Clock::time_point kill_at;
        bool killed = false;
    };
    std::chrono::milliseconds grace_;
    std::vector<Child> children_;
};

}  // namespace varnel::agent
