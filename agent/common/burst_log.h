// One log line per burst of the same event, however many connections the burst holds, and a cap
// on lines a minute, so a flood cannot fill the operator's disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace varnel::agent {

class BurstLog {
public:
    using Clock = std::chrono::steady_clock;

    // A burst ends once its key has been quiet this long.
    static constexpr auto QUIET = std::chrono::seconds(10);
    static constexpr int DEFAULT_LINES_PER_MINUTE = 120;

    // At most `lines_per_window` lines in each `window` (a minute but in tests); 0: no cap.
    explicit BurstLog(int lines_per_window = DEFAULT_LINES_PER_MINUTE,
                      std::chrono::milliseconds window = std::chrono::minutes(1))
        : lines_per_window_(lines_per_window), window_(window) {}

    // Logs `text` when it starts a burst for `key` (an address, or 0 for refusals of no one
    // address); later notes in the same burst are only counted, and the count is told with the
    // next burst's line.
    void note(std::uint32_t key, Clock::time_point now, const std::string& text);
    // The same for any key: an event's kind and the address or network it concerns.
    void note(const std::string& key, Clock::time_point now, const std::string& text);
    // A line that is not collapsed into bursts, but still counts against the cap.
    void line(Clock::time_point now, const std::string& text);

    // Writes the summary of lines held back once their minute is over (or at once, at the end);
    // when that is due, if ever.
    void flush(Clock::time_point now, bool at_end = false);
    std::optional<Clock::time_point> next_flush() const;

private:
    struct Burst {
        Clock::time_point last;
        int unlogged = 0;
    };
    void write(Clock::time_point now, const std::string& text);

    std::unordered_map<std::string, Burst> bursts_;
    int lines_per_window_;
    std::chrono::milliseconds window_;
    Clock::time_point window_start_{};
    int window_lines_ = 0;
    int held_back_ = 0;
};

}  // namespace varnel::agent
