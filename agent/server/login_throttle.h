// Slows down password guessing: answers to an address that failed recently wait longer each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace varnel::agent {

// The back-off's times and table size; tests shorten them.
struct ThrottleSettings {
    std::chrono::milliseconds first_delay{500};
    std::chrono::milliseconds max_delay{30000};
    // An address that has not failed for this long starts afresh.
    std::chrono::milliseconds forget_after{5 * 60 * 1000};
    std::size_t max_addresses = 4096;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleSettings settings = {}) : settings_(settings) {}

    // When an answer to this address may go out: `now`, or later while it is being slowed down.
    Clock::time_point answer_time(std::uint32_t address, Clock::time_point now) const;
    // Counts a failed login; the delay doubles with each failure in a row.
    void record_failure(std::uint32_t address, Clock::time_point now);

    std::size_t tracked_addresses() const { return records_.size(); }

private:
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point release;
    };
    void forget_oldest(Clock::time_point now);

    ThrottleSettings settings_;
    std::unordered_map<std::uint32_t, Record> records_;
};

}  // namespace varnel::agent
