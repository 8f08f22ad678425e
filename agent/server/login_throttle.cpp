// Back-off after failed logins, by address, by network and across every address.
#include "agent/server/login_throttle.h"

#include <algorithm>

namespace varnel::agent {

namespace {
// How far the spent budget may run ahead of now before verdicts wait. At 30 failures a minute each
// failure spends 2 s: 30 at one moment reach now + 60 s and wait for nothing, the 31st reaches 62
// s and waits 2 s.
constexpr std::chrono::milliseconds BUDGET_WINDOW = std::chrono::minutes(1);
}  // namespace

LoginThrottle::Clock::time_point LoginThrottle::release_in(const Table& table, const PeerAddress& key,
                                                           Clock::time_point now) const {
    auto found = table.records.find(key);
    // A missing record can mean that the table had no room for one, so full_until answers for
    // every unknown key.
    if (found == table.records.end()) return now < table.full_until ? table.full_until : now;
    // A verdict held by the budget may lie further ahead than the quiet that forgets a record.
    if (now - found->second.last_failure > settings_.forget_after && found->second.release <= now) return now;
    return std::max(now, found->second.release);
}

LoginThrottle::Clock::time_point LoginThrottle::greeting_time(const PeerAddress& address, Clock::time_point now) const {
    Clock::time_point when = std::max(release_in(addresses_, address, now), release_in(abandons_, address, now));
    if (trusted(address, now)) {
        // Its own failures only: an unknown address in a full table is a stranger, this one is not.
        const bool known = addresses_.records.contains(address) || abandons_.records.contains(address);
        return known ? when : now;
    }
    return std::max(when, release_in(networks_, address.network(), now));
}

LoginThrottle::Clock::time_point LoginThrottle::answer_time(const PeerAddress& address, Clock::time_point now) const {
    Clock::time_point when = greeting_time(address, now);
    if (trusted(address, now)) return when;
    // Until the spent budget passes the window this time is not after now and changes nothing.
    // record_failure holds the address and network to the same time.
    if (settings_.failures_per_minute > 0) when = std::max(when, budget_spent_until_ - BUDGET_WINDOW);
    return when;
}

void LoginThrottle::count_in(Table& table, const PeerAddress& key, int free_failures, Clock::time_point now) {
    auto found = table.records.find(key);
    if (found == table.records.end()) {
        // The sweep runs only when a new key meets a full table. It also drops records still
        // within their free failures, unless a hold keeps them, so those keys count from zero
        // again.
        if (table.records.size() >= settings_.max_addresses) {
            // Those no longer held back may go; those still held back stay, whatever it costs.
            std::erase_if(table.records, [&](const auto& entry) { return entry.second.release <= now; });
        }
        if (table.records.size() >= settings_.max_addresses) {
            auto soonest = std::ranges::min_element(
                table.records, [](const auto& a, const auto& b) { return a.second.release < b.second.release; });
            // This key gets no record. Strangers wait until the first of the present records can
            // be dropped, and std::max keeps a later time set before.
            table.full_until = std::max(table.full_until, soonest->second.release);
            return;
        }
        found = table.records.emplace(key, Record{}).first;
    }
    Record& record = found->second;
    // This compares with the previous failure, so it has to come before last_failure is
    // overwritten.
    if (record.failures > 0 && now - record.last_failure > settings_.forget_after) record.failures = 0;
    record.failures = std::min(record.failures + 1, 1000);
    record.last_failure = now;
    const int slowed = record.failures - free_failures;
    if (slowed <= 0) return;
    // Doubles from the first slowed failure: by default 0.5, 1, 2, 4, 8 and 16 s, then 30 s, as 32
    // s would pass max_delay. Capping the shift at 16 keeps the product from overflowing as
    // failures add up.
    const auto delay = std::min<Clock::duration>(settings_.first_delay * (1LL << std::min(slowed - 1, 16)),
                                                 settings_.max_delay);
    // The delay adds to what is left of the last one: two first failures at the same moment give
    // 0.5 + 1 = 1.5 s. The line after it limits the sum to max_delay from now.
    record.release = std::max(record.release, now) + delay;
    record.release = std::min(record.release, now + settings_.max_delay);
}

void LoginThrottle::record_failure(const PeerAddress& address, Clock::time_point now) {
    count_in(addresses_, address, 0, now);
    count_in(networks_, address.network(), settings_.network_free_failures, now);
    if (settings_.failures_per_minute > 0) {
        // Starting from now at the earliest means that quiet time earns no extra credit. Failures
        // of trusted addresses spend the budget too, though they do not wait for it.
        budget_spent_until_ = std::max(budget_spent_until_, now) + BUDGET_WINDOW / settings_.failures_per_minute;
    }
    if (settings_.failures_per_minute <= 0 || trusted(address, now)) return;
    // A guesser that hangs up rather than wait for the verdict gets no earlier challenge: the
    // budget holds the address and its network as it holds the verdict.
    const Clock::time_point budget_verdict = budget_spent_until_ - BUDGET_WINDOW;
    if (budget_verdict <= now) return;
    // Both holds must follow count_in: it creates the records that hold_until needs, and its
    // max_delay limit would cut short a longer budget hold.
    hold_until(addresses_, address, budget_verdict);
    hold_until(networks_, address.network(), budget_verdict);
}

void LoginThrottle::record_abandoned(const PeerAddress& address, Clock::time_point now) {
    count_in(abandons_, address, settings_.free_abandons, now);
}

// Only ever lengthens a hold, and adds no record for a key that a full table turned away.
void LoginThrottle::hold_until(Table& table, const PeerAddress& key, Clock::time_point until) {
    auto found = table.records.find(key);
    if (found != table.records.end()) found->second.release = std::max(found->second.release, until);
}

// Failure records stay as they are, so the address still sits out its own back-off. Only a
// newcomer needs room: expired logins go first, then the oldest one.
void LoginThrottle::record_success(const PeerAddress& address, Clock::time_point now) {
    if (!trusted_.contains(address) && trusted_.size() >= settings_.max_trusted) {
        std::erase_if(trusted_, [&](const auto& entry) { return now - entry.second > settings_.trusted_for; });
        if (trusted_.size() >= settings_.max_trusted) {
            trusted_.erase(std::ranges::min_element(trusted_, [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    trusted_[address] = now;
}

// Expired logins stay in the map until record_success needs room, so their age is checked here
// each time.
bool LoginThrottle::trusted(const PeerAddress& address, Clock::time_point now) const {
    auto found = trusted_.find(address);
    return found != trusted_.end() && now - found->second <= settings_.trusted_for;
}

}  // namespace varnel::agent
