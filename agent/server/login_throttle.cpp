// Per-address back-off after failed logins.
#include "agent/server/login_throttle.h"

#include <algorithm>

namespace varnel::agent {

LoginThrottle::Clock::time_point LoginThrottle::answer_time(std::uint32_t address,
                                                            Clock::time_point now) const {
    auto found = records_.find(address);
    if (found == records_.end() || now - found->second.last_failure > settings_.forget_after) return now;
    return std::max(now, found->second.release);
}

void LoginThrottle::record_failure(std::uint32_t address, Clock::time_point now) {
    if (records_.size() >= settings_.max_addresses && !records_.contains(address)) forget_oldest(now);
    Record& record = records_[address];
    if (record.failures > 0 && now - record.last_failure > settings_.forget_after) record = Record{};
    record.failures = std::min(record.failures + 1, 30);
    record.last_failure = now;
    const auto delay = std::min<Clock::duration>(
        settings_.first_delay * (1LL << std::min(record.failures - 1, 16)), settings_.max_delay);
    record.release = std::max(record.release, now) + delay;
    record.release = std::min(record.release, now + settings_.max_delay);
}

// Keeps the table bounded when many addresses fail: the addresses quiet for longest go first, so
// the ones still in back-off keep it (clearing the table would free every guesser at once).
void LoginThrottle::forget_oldest(Clock::time_point now) {
    std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last_failure > settings_.forget_after; });
    if (records_.size() < settings_.max_addresses) return;
    auto oldest = std::ranges::min_element(
        records_, [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
    records_.erase(oldest);
}

}  // namespace varnel::agent
