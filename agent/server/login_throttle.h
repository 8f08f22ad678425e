// Slows down password guessing: answers to an address that failed recently wait longer each time,
// and so do answers to its network, and to everyone once too many logins fail across them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "agent/server/peer_address.h"

namespace varnel::agent {

// The back-off's times and table sizes; tests shorten them.
struct ThrottleSettings {
    std::chrono::milliseconds first_delay{500};
    std::chrono::milliseconds max_delay{30000};
    // An address that has not failed for this long starts afresh.
    std::chrono::milliseconds forget_after{5 * 60 * 1000};
    std::size_t max_addresses = 4096;
    // Failures a network (/24, /64) may have before its every address is slowed as one; a few
    // typos from neighbours should not slow each other.
    int network_free_failures = 8;
    // Failed logins a minute across every address before answers wait for the budget; 0: no budget.
    int failures_per_minute = 30;
    // An address that logged in this recently is slowed only by its own failures.
    std::chrono::milliseconds trusted_for{24 * 60 * 60 * 1000};
    std::size_t max_trusted = 1024;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleSettings settings = {}) : settings_(settings) {}

    // When an answer to this address may go out: `now`, or later while it is being slowed down.
    Clock::time_point answer_time(const PeerAddress& address, Clock::time_point now) const;
    bool throttled(const PeerAddress& address, Clock::time_point now) const { return answer_time(address, now) > now; }
    // Counts a failed login; the delay doubles with each failure in a row.
    void record_failure(const PeerAddress& address, Clock::time_point now);
    // The address is exempt from its network's and the budget's back-off for a while.
    void record_success(const PeerAddress& address, Clock::time_point now);

    std::size_t tracked_addresses() const { return addresses_.records.size(); }

private:
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point release;
    };
    // Records that are never dropped while they hold a back-off: a full table holds off strangers
    // until `full_until`, rather than forget a guesser that still waits.
    struct Table {
        std::unordered_map<PeerAddress, Record, PeerAddressHash> records;
        Clock::time_point full_until{};
    };
    // When this key's back-off ends; `free_failures` fail without one.
    Clock::time_point release_in(const Table& table, const PeerAddress& key, Clock::time_point now) const;
    void count_in(Table& table, const PeerAddress& key, int free_failures, Clock::time_point now);
    bool trusted(const PeerAddress& address, Clock::time_point now) const;

    ThrottleSettings settings_;
    Table addresses_;
    Table networks_;
    std::unordered_map<PeerAddress, Clock::time_point, PeerAddressHash> trusted_;  // last login
    // The budget as the time its failures would have been spread out by: answers wait while it
    // lies more than a minute ahead.
    Clock::time_point budget_spent_until_{};
};

}  // namespace varnel::agent
