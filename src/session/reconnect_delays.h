// How long a dropped link waits before each attempt to connect again: doubling, capped, spread.
#pragma once

namespace varnel::session {

struct ReconnectDelays {
    int first_ms = 1000;     // before the first attempt of an outage
    int longest_ms = 30000;  // no wait is longer, spread included
};

// The wait before attempt `attempt` (0 for the first) of one outage: first_ms doubled for each
// earlier attempt, up to longest_ms, moved by up to a tenth either way as `spread` (from 0 to 1)
// says, so that many clients cut off at once do not all come back in step.
int reconnect_delay_ms(int attempt, const ReconnectDelays& delays, double spread);

}  // namespace varnel::session
