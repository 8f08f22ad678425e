// The descriptors the agent's loop waits on, kept registered with the kernel from turn to turn:
// each turn names what it waits for, and only what changed since the last turn is passed on.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::agent {

// Level-triggered, like poll: a descriptor stays ready until it has been served. Events are
// epoll's (EPOLLIN, EPOLLOUT; EPOLLHUP and EPOLLERR are always reported).
class ReadySet {
public:
    // Throws std::runtime_error when the system refuses the set.
    ReadySet();
    ReadySet(const ReadySet&) = delete;
    ReadySet& operator=(const ReadySet&) = delete;

    // Starts a turn: every descriptor waited for must be named again before wait().
    void begin_turn();
    // `owner` names what the descriptor belongs to and must differ between owners that could get
    // the same descriptor number one after the other: a closed descriptor leaves the kernel's set
    // by itself, so a new owner of the number is registered afresh. A negative fd is skipped.
    void want(int fd, std::uint32_t events, std::uint64_t owner);
    // Before fd is closed: takes it out of the set while the number is still its own. Left to the
    // next wait, the removal could reach a descriptor that another thread opened under the same
    // number meanwhile.
    void forget(int fd);
    // Drops what was not named this turn and waits up to timeout_ms (-1: no limit). The number
    // of ready descriptors; 0 after a time-out or a signal.
    int wait(int timeout_ms);
    // What the last wait found on fd; 0 when it was not ready (or not named this turn).
    std::uint32_t ready_events(int fd) const;

private:
    struct Registration {
        std::uint64_t owner = 0;
        std::uint32_t events = 0;
        std::uint64_t turn = 0;  // the last turn that named it
        bool registered = false;
        bool listed = false;  // in registered_fds_, maybe still to be swept out
    };

    Registration& registration(int fd);
    void add(int fd, Registration& entry, std::uint32_t events);
    void remove(int fd, Registration& entry);
    void clear_ready();

    platform::UniqueFd epoll_;
    std::uint64_t turn_ = 0;
    std::vector<Registration> by_fd_;  // indexed by descriptor number
    std::vector<int> registered_fds_;  // every registered descriptor, and some just removed
    std::vector<std::uint32_t> ready_by_fd_;
    std::vector<int> ready_fds_;
};

}  // namespace varnel::agent
