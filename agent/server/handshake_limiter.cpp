// A token bucket per address, kept as the one time at which its handshakes would be due.
#include "agent/server/handshake_limiter.h"

#include <algorithm>

namespace varnel::agent {

HandshakeLimiter::Clock::time_point& HandshakeLimiter::due_for(const PeerAddress& address, Clock::time_point now) {
    if (auto found = due_.find(address); found != due_.end()) return found->second;
    if (due_.size() >= limits_.max_addresses) {
        // Addresses caught up with their interval are as good as new; forget them.
        std::erase_if(due_, [&](const auto& entry) { return entry.second <= now; });
        if (due_.size() >= limits_.max_addresses) return overflow_due_;
    }
    return due_.emplace(address, now).first->second;
}

HandshakeLimiter::Clock::time_point HandshakeLimiter::reserve(const PeerAddress& address, Clock::time_point now) {
    const auto interval = std::max(limits_.interval, std::chrono::milliseconds(1));
    const auto slack = interval * std::max(limits_.burst - 1, 0);
    Clock::time_point& due = due_for(address, now);
    due = std::max(due, now);
    const Clock::time_point start = std::max(now, due - slack);
    due += interval;
    return start;
}

}  // namespace varnel::agent
