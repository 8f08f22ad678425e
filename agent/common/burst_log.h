// One log line per burst of the same refusal, however many connections the burst holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace varnel::agent {

class BurstLog {
public:
    using Clock = std::chrono::steady_clock;

    // A burst ends once its key has been quiet this long.
    static constexpr auto QUIET = std::chrono::seconds(10);

    // Logs `text` when it starts a burst for `key` (an address, or 0 for refusals of no one
    // address); later notes in the same burst are only counted, and the count is told with the
    // next burst's line.
    void note(std::uint32_t key, Clock::time_point now, const std::string& text);

private:
    struct Burst {
        Clock::time_point last;
        int unlogged = 0;
    };
    std::unordered_map<std::uint32_t, Burst> bursts_;
};

}  // namespace varnel::agent
