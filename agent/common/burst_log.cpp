// Refusals logged once per burst.
#include "agent/common/burst_log.h"

#include "agent/common/agent_log.h"

namespace varnel::agent {

namespace {
constexpr std::size_t MAX_KEYS = 1024;  // bursts tracked at once; the table stays small
}  // namespace

void BurstLog::note(std::uint32_t key, Clock::time_point now, const std::string& text) {
    auto found = bursts_.find(key);
    if (found != bursts_.end() && now - found->second.last < QUIET) {
        found->second.last = now;
        ++found->second.unlogged;
        return;
    }
    const int earlier = found == bursts_.end() ? 0 : found->second.unlogged;
    log_line(earlier > 0 ? text + " (" + std::to_string(earlier) + " more in the previous burst)" : text);
    if (found == bursts_.end() && bursts_.size() >= MAX_KEYS) {
        std::erase_if(bursts_, [&](const auto& entry) { return now - entry.second.last >= QUIET; });
        if (bursts_.size() >= MAX_KEYS) bursts_.clear();
    }
    bursts_[key] = {now, 0};
}

}  // namespace varnel::agent
