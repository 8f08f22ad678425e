// Slows down password guessing: answers to an address that failed recently wait longer each time,
// and so do answers to its network, and to everyone once too many logins fail across them all.
// Only wrong answers wait for that last, the budget: a challenge goes out as soon as the address
// and its network are out of back-off, and a right answer is taken at once. A wrong answer moves
// its address's and network's next challenge to the time of its verdict, so hanging up instead of
// waiting for the verdict gains no guess.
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
    // Challenges an address may take and leave unanswered (in the clear) before its next one
    // waits; they guess nothing, so they count for that address alone and lightly.
    int free_abandons = 4;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleSettings settings = {}) : settings_(settings) {}

    // When this address may get a challenge: `now`, or later while it or its network is in
    // back-off. The budget shared by every address does not hold challenges back.
    Clock::time_point greeting_time(const PeerAddress& address, Clock::time_point now) const;
    // When the verdict on a wrong answer from this address may go out: the greeting's back-off
    // and the budget.
    Clock::time_point answer_time(const PeerAddress& address, Clock::time_point now) const;
    bool throttled(const PeerAddress& address, Clock::time_point now) const { return greeting_time(address, now) > now; }
    // Counts a failed login; the delay doubles with each failure in a row. The address's and its
    // network's next challenge wait for this failure's verdict.
    void record_failure(const PeerAddress& address, Clock::time_point now);
    // A challenge taken in the clear and left unanswered: past the free ones, the address's next
    // challenge waits. Neither its network nor the budget hears of it.
    void record_abandoned(const PeerAddress& address, Clock::time_point now);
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
    // Holds the key's next challenge until `until` (a verdict time), when the key has a record.
    static void hold_until(Table& table, const PeerAddress& key, Clock::time_point until);
    bool trusted(const PeerAddress& address, Clock::time_point now) const;

    ThrottleSettings settings_;
    Table addresses_;
    Table networks_;
    Table abandons_;  // by address
    std::unordered_map<PeerAddress, Clock::time_point, PeerAddressHash> trusted_;  // last login
    // The budget as the time its failures would have been spread out by: answers wait while it
    // lies more than a minute ahead.
    Clock::time_point budget_spent_until_{};
};

}  // namespace varnel::agent
