// One outage of the link under --reconnect: the waits between attempts, the title that counts
// them down, and the keys typed meanwhile, which are never sent.
#pragma once

#include <random>

#include "session/reconnect_delays.h"
#include "session/screen_title.h"

namespace varnel::session {

class Outage {
public:
    explicit Outage(const ReconnectDelays& delays);

    // Waits until the next attempt is due, the title saying when it comes, second by second.
    // Escape or the exit hot key gives up: false. Other keys are dropped; the first of the outage
    // rings the bell. Main thread; reads the console.
    bool wait_for_next_attempt(const TitleParts& title);

    // Drops the keys typed while an attempt ran, once it has succeeded, with the same bell.
    void drop_pending_keys();

private:
    enum class KeyVerdict { dropped, give_up };
    KeyVerdict take_input();

    ReconnectDelays delays_;
    int attempt_ = 0;
    bool bell_rung_ = false;
    std::minstd_rand random_;
};

}  // namespace varnel::session
