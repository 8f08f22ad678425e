// Holds back TLS handshakes from one address: each costs the agent a key exchange and a
// signature, which a client can ask for again and again by replaying its first message. A burst
// passes at once; past it, handshakes start one per interval, whether they complete or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "agent/server/peer_address.h"

namespace varnel::agent {

struct HandshakeLimits {
    int burst = 10;                                 // handshakes one address may start at once
    std::chrono::milliseconds interval{300};        // then one per interval
    std::size_t max_addresses = 4096;               // addresses remembered; the rest share one record
};

class HandshakeLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit HandshakeLimiter(HandshakeLimits limits = {}) : limits_(limits) {}

    // When the next handshake from `address` may start (`now` or later), counted from here on:
    // a handshake that is given up still took its turn.
    Clock::time_point reserve(const PeerAddress& address, Clock::time_point now);

    std::size_t tracked_addresses() const { return due_.size(); }

private:
    // Per address, when its handshakes would be due had each taken one interval since its first
    // (the burst is the slack allowed before that).
    Clock::time_point& due_for(const PeerAddress& address, Clock::time_point now);

    HandshakeLimits limits_;
    std::unordered_map<PeerAddress, Clock::time_point, PeerAddressHash> due_;
    Clock::time_point overflow_due_{};  // for addresses the full table has no room for
};

}  // namespace varnel::agent
