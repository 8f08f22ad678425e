// The back-off schedule of --reconnect.
#include "session/reconnect_delays.h"

#include <algorithm>

namespace varnel::session {

int reconnect_delay_ms(int attempt, const ReconnectDelays& delays, double spread) {
    double delay = delays.first_ms;
    for (int i = 0; i < attempt && delay < delays.longest_ms; ++i) delay *= 2;
    delay = std::min<double>(delay, delays.longest_ms);
    delay *= 0.9 + 0.2 * std::clamp(spread, 0.0, 1.0);
    return std::clamp(static_cast<int>(delay), 0, delays.longest_ms);
}

}  // namespace varnel::session
