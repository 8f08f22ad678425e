// Repeated events logged once per burst, under a cap on lines a minute.
#include "agent/common/burst_log.h"

#include "agent/common/agent_log.h"

namespace varnel::agent {

namespace {
// Collapses repeated events by key and passes what is left through a cap on lines in each window.
// note() decides whether an event starts a burst; write() then logs the line or counts it as held
// back, after flush() has closed a window that is over.
constexpr std::size_t MAX_KEYS = 1024;  // bursts tracked at once; the table stays small
}  // namespace

void BurstLog::note(std::uint32_t key, Clock::time_point now, const std::string& text) {
    note(std::to_string(key), now, text);
}

void BurstLog::note(const std::string& key, Clock::time_point now, const std::string& text) {
    auto found = bursts_.find(key);
    // Each repeat moves last, so a burst lasts as long as its gaps stay under 10 s. Events at 0, 5
    // and 14 s give one line; the next at 24 s starts a new burst and reports 2 more.
    if (found != bursts_.end() && now - found->second.last < QUIET) {
        found->second.last = now;
        ++found->second.unlogged;
        return;
    }
    const int earlier = found == bursts_.end() ? 0 : found->second.unlogged;
    write(now, earlier > 0 ? text + " (" + std::to_string(earlier) + " more in the previous burst)" : text);
    if (found == bursts_.end() && bursts_.size() >= MAX_KEYS) {
        // Bursts that are over go first. If all are still running the table is emptied, and their
        // next events log a line again.
        std::erase_if(bursts_, [&](const auto& entry) { return now - entry.second.last >= QUIET; });
        if (bursts_.size() >= MAX_KEYS) bursts_.clear();
    }
    bursts_[key] = {now, 0};
}

void BurstLog::line(Clock::time_point now, const std::string& text) { write(now, text); }

void BurstLog::write(Clock::time_point now, const std::string& text) {
    flush(now);
    // A window starts with its first line, not when the previous one ended.
    if (window_lines_ == 0 && held_back_ == 0) window_start_ = now;
    if (lines_per_window_ > 0 && window_lines_ >= lines_per_window_) {
        ++held_back_;
        return;
    }
    ++window_lines_;
    log_line(text);
}

void BurstLog::flush(Clock::time_point now, bool at_end) {
    if (now - window_start_ < window_ && !(at_end && held_back_ > 0)) return;
    if (held_back_ > 0) {
        const std::string span = window_ == std::chrono::minutes(1) ? "a minute" : std::to_string(window_.count()) + " ms";
        log_line(std::to_string(held_back_) + " log lines held back (at most " + std::to_string(lines_per_window_) +
                 " in " + span + ")");
    }
    window_start_ = now;
    // The summary counts against the new window: with a cap of 120, 119 lines are left after it.
    window_lines_ = held_back_ > 0 ? 1 : 0;
    held_back_ = 0;
}

std::optional<BurstLog::Clock::time_point> BurstLog::next_flush() const {
    if (held_back_ == 0) return std::nullopt;
    return window_start_ + window_;
}

}  // namespace varnel::agent
