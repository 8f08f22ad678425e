// The back-off schedule of --reconnect.
#include "session/reconnect_delays.h"

#include <algorithm>

namespace varnel::session {
namespace {

// Far past the doubling that reaches any longest wait; the count stops there.
constexpr int MAX_ATTEMPT_COUNTED = 64;

}  // namespace

int reconnect_delay_ms(int attempt, const ReconnectDelays& delays, double spread) {
    double delay = delays.first_ms;
    for (int i = 0; i < attempt && delay < delays.longest_ms; ++i) delay *= 2;
    delay = std::min<double>(delay, delays.longest_ms);
    delay *= 0.9 + 0.2 * std::clamp(spread, 0.0, 1.0);
    return std::clamp(static_cast<int>(delay), 0, delays.longest_ms);
}

int ReconnectSchedule::next_delay_ms(Clock::time_point now, double spread) {
    if (session_start_ && now - *session_start_ >= std::chrono::milliseconds(delays_.settled_ms)) attempt_ = 0;
    session_start_.reset();
    const int delay = reconnect_delay_ms(attempt_, delays_, spread);
    attempt_ = std::min(attempt_ + 1, MAX_ATTEMPT_COUNTED);
    return delay;
}

}  // namespace varnel::session
