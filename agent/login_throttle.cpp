// Per-address back-off after failed logins.
#include "agent/login_throttle.h"

#include <algorithm>

namespace varnel::agent {

// Holds answers back per address after failed logins. record_failure() counts a failure and moves
// the address's release time on, and answer_time() only reads that time, giving `now` when there
// is nothing to wait for. A record whose last failure is over five minutes old counts as absent in
// both.
LoginThrottle::Clock::time_point LoginThrottle::answer_time(std::uint32_t address,
                                                            Clock::time_point now) const {
    auto found = records_.find(address);
    if (found == records_.end() || now - found->second.last_failure > FORGET_AFTER) return now;
    return std::max(now, found->second.release);
}

void LoginThrottle::record_failure(std::uint32_t address, Clock::time_point now) {
    if (records_.size() >= MAX_ADDRESSES) forget_old(now);
    Record& record = records_[address];
    if (record.failures > 0 && now - record.last_failure > FORGET_AFTER) record = Record{};
    record.failures = std::min(record.failures + 1, 30);
    record.last_failure = now;
    // The first failure adds 0.5 s, the second 1 s, the sixth 16 s; the seventh would add 32 s and
    // is cut to 30. Capping the shift at 16 keeps the product far from overflow.
    const auto delay = std::min<Clock::duration>(FIRST_DELAY * (1LL << std::min(record.failures - 1, 16)),
                                                 MAX_DELAY);
    // Delays add up while one is still running: three failures at the same moment give 0.5, 1.5
    // and then 3.5 s. The next line keeps the sum within 30 s of now.
    record.release = std::max(record.release, now) + delay;
    record.release = std::min(record.release, now + MAX_DELAY);
}

// Keeps the table bounded when many addresses fail: the forgotten ones have served their delay.
void LoginThrottle::forget_old(Clock::time_point now) {
    std::erase_if(records_, [&](const auto& entry) { return entry.second.release <= now; });
    if (records_.size() >= MAX_ADDRESSES) records_.clear();
}

}  // namespace varnel::agent
