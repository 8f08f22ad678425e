// The agent's wait set on epoll: registrations change only when the loop's wishes do, so a turn
// costs one system call however many descriptors there are, where poll registered each one anew.
#include "agent/server/ready_set.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace varnel::agent {

namespace {
constexpr int EVENTS_PER_WAIT = 64;  // more ready descriptors are reported by the next turn's wait
}  // namespace

ReadySet::ReadySet() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid()) throw std::runtime_error("cannot create an event set");
}

void ReadySet::begin_turn() { ++turn_; }

ReadySet::Registration& ReadySet::registration(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= by_fd_.size()) {
        by_fd_.resize(index + 1);
        ready_by_fd_.resize(index + 1);
    }
    return by_fd_[index];
}

void ReadySet::want(int fd, std::uint32_t events, std::uint64_t owner) {
    if (fd < 0) return;
    Registration& entry = registration(fd);
    if (entry.registered && entry.owner != owner) remove(fd, entry);
    entry.owner = owner;
    entry.turn = turn_;
    if (!entry.registered) {
        add(fd, entry, events);
        return;
    }
    if (entry.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0) {
        entry.events = events;
    } else {
        // Closed and opened again by the same owner since the last turn: the kernel forgot it.
        entry.registered = false;
        add(fd, entry, events);
    }
}

void ReadySet::add(int fd, Registration& entry, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot wait for a descriptor");
    }
    if (!entry.listed) registered_fds_.push_back(fd);
    entry.listed = entry.registered = true;
    entry.events = events;
}

void ReadySet::forget(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= by_fd_.size()) return;
    Registration& entry = by_fd_[static_cast<std::size_t>(fd)];
    if (entry.registered) remove(fd, entry);
}

// The descriptor may be closed already, which took it out of the kernel's set.
void ReadySet::remove(int fd, Registration& entry) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    entry.registered = false;
}

void ReadySet::clear_ready() {
    for (int fd : ready_fds_) ready_by_fd_[static_cast<std::size_t>(fd)] = 0;
    ready_fds_.clear();
}

int ReadySet::wait(int timeout_ms) {
    clear_ready();
    std::erase_if(registered_fds_, [&](int fd) {
        Registration& entry = by_fd_[static_cast<std::size_t>(fd)];
        if (entry.registered && entry.turn != turn_) remove(fd, entry);
        entry.listed = entry.registered;
        return !entry.registered;
    });
    std::array<epoll_event, EVENTS_PER_WAIT> events;
    const int count = ::epoll_wait(epoll_.get(), events.data(), EVENTS_PER_WAIT, timeout_ms);
    if (count < 0) {
        if (errno == EINTR) return 0;
        throw std::runtime_error("waiting for the descriptors failed");
    }
    for (int i = 0; i < count; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        ready_by_fd_[static_cast<std::size_t>(fd)] = events[static_cast<std::size_t>(i)].events;
        ready_fds_.push_back(fd);
    }
    return count;
}

std::uint32_t ReadySet::ready_events(int fd) const {
    if (fd < 0 || static_cast<std::size_t>(fd) >= ready_by_fd_.size()) return 0;
    return ready_by_fd_[static_cast<std::size_t>(fd)];
}

}  // namespace varnel::agent
