// The outages of the link under --reconnect: the waits between attempts, the title that counts
// them down, and the keys typed meanwhile, which are never sent.
#pragma once

#include <random>

#include "session/reconnect_delays.h"
#include "session/screen_title.h"

namespace varnel::session {

// One for the whole run of reconnections, so that the waits go on growing across sessions that
// end as soon as they begin.
class Outage {
public:
    explicit Outage(const ReconnectDelays& delays);

    // Waits until the next attempt is due, the title saying when it comes, second by second.
    // Escape or the exit hot key gives up: false. Other keys are dropped; the first of the outage
    // rings the bell. Main thread; reads the console.
    bool wait_for_next_attempt(const TitleParts& title);

    // An attempt has logged in: drops the keys typed while it ran, with the same bell, and times
    // the session it begins. Only a session that lasts starts the next outage's waits afresh;
    // the next outage rings its own bell.
    void session_began();

private:
    enum class KeyVerdict { dropped, give_up };
    KeyVerdict take_input();

    ReconnectSchedule schedule_;
    bool bell_rung_ = false;
    std::minstd_rand random_;
};

}  // namespace varnel::session
