// How long a dropped link waits before each attempt to connect again: doubling, capped, spread,
// and carried over from one outage to the next until a session has lasted.
#pragma once

#include <chrono>
#include <optional>

namespace varnel::session {

struct ReconnectDelays {
    int first_ms = 1000;     // before the first attempt of an outage
    int longest_ms = 30000;  // no wait is longer, spread included
    // A session that lasted this long starts the next outage's waits afresh. A shorter one
    // leaves them where the last outage ended, so that a server that takes each login and then
    // drops it is not logged into every second.
    int settled_ms = 30000;
};

// The wait before attempt `attempt` (0 for the first) of one outage: first_ms doubled for each
// earlier attempt, up to longest_ms, moved by up to a tenth either way as `spread` (from 0 to 1)
// says, so that many clients cut off at once do not all come back in step.
int reconnect_delay_ms(int attempt, const ReconnectDelays& delays, double spread);

// The attempts of one run of --reconnect, across its outages. Pure: the caller says when things
// happen, so the schedule is the same on any clock.
class ReconnectSchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReconnectSchedule(const ReconnectDelays& delays) : delays_(delays) {}

    // The wait before the next attempt, which is to be made; `now` is when the wait begins
    // (for the first wait of an outage, when the link was lost).
    int next_delay_ms(Clock::time_point now, double spread);
    // An attempt logged in at `now`: the session it began is timed until the next wait.
    void session_began(Clock::time_point now) { session_start_ = now; }

private:
    ReconnectDelays delays_;
    int attempt_ = 0;
    std::optional<Clock::time_point> session_start_;
};

}  // namespace varnel::session
