// Slows down password guessing: answers to an address that failed recently wait longer each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace varnel::agent {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // When an answer to this address may go out: `now`, or later while it is being slowed down.
    Clock::time_point answer_time(std::uint32_t address, Clock::time_point now) const;
    // Counts a wrong password; the delay doubles with each failure in a row.
    void record_failure(std::uint32_t address, Clock::time_point now);

    static constexpr auto FIRST_DELAY = std::chrono::milliseconds(500);
    static constexpr auto MAX_DELAY = std::chrono::seconds(30);
    // An address that has not failed for this long starts afresh.
    static constexpr auto FORGET_AFTER = std::chrono::minutes(5);
    static constexpr std::size_t MAX_ADDRESSES = 4096;

private:
    struct Record {
        int failures = 0;
        Clock::time_point last_failure;
        Clock::time_point release;
    };
    void forget_old(Clock::time_point now);

    std::unordered_map<std::uint32_t, Record> records_;
};

}  // namespace varnel::agent
