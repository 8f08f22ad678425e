// Waiting out an outage on the console's input, one second at a time, so the title can count.
#include "session/outage.h"

#include <chrono>

#include "platform/console.h"
#include "platform/deadline.h"
#include "platform/key_event.h"
#include "platform/wait.h"
#include "session/hot_keys.h"
#include "session/key_translation.h"
#include "session/notice_box.h"

namespace varnel::session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int TITLE_STEP_MS = 1000;
// The position of the console's input in the one-element arrays waited on below; another result
// means no input came in time.
constexpr int INPUT_READY = 0;

// Uses classify_key because translate_key would also run the hot key's action, and here the key is
// only to be recognised.
bool gives_up(const platform::KeyEvent& key) {
    return key.virtual_key == platform::VK_ESCAPE || classify_key(key).hot_key == HOTKEY_EXIT;
}

// Over the last screen while the link is down, for whoever cannot see the terminal's title.
// The next session's first image paints over it.
void show_outage_notice(int seconds_to_next_attempt) {
    show_notice_box(seconds_to_next_attempt > 0
                        ? "Link down: next attempt in " + std::to_string(seconds_to_next_attempt) + " s"
                        : std::string("Link down: connecting..."),
                    "Escape gives up");
}

// Rounds up to whole seconds, so 1001 ms reads as 2 and 1 ms as 1. Rounding down would announce
// the attempt up to a second early.
int seconds_left(Clock::duration remaining) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>((ms + 999) / 1000);
}

}  // namespace

// Seeding from the clock gives separate runs different spreads, which keeps clients cut off
// together from returning together.
Outage::Outage(const ReconnectDelays& delays)
    : schedule_(delays), random_(static_cast<unsigned>(Clock::now().time_since_epoch().count())) {}

// Takes one record per call. Anything but a key press is dropped silently, and a key that gives up
// is recognised before the bell is considered.
Outage::KeyVerdict Outage::take_input() {
    const platform::InputRecord record = platform::console().read_input();
    if (!record.is_key_down()) return KeyVerdict::dropped;
    if (gives_up(record.key)) return KeyVerdict::give_up;
    if (!bell_rung_) {
        platform::console().ring_bell();
        bell_rung_ = true;
    }
    return KeyVerdict::dropped;
}

bool Outage::wait_for_next_attempt(const TitleParts& title) {
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    const auto start = Clock::now();
    // Call this once per wait: it moves the schedule on to the next, longer delay and closes the
    // timing of the last session.
    const auto due = start + std::chrono::milliseconds(schedule_.next_delay_ms(start, spread(random_)));
    platform::Console& console = platform::console();
    platform::Waitable* input[] = {&console.input_waitable()};
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
        console.set_title(compose_outage_title(title, seconds_left(due - now)));
        show_outage_notice(seconds_left(due - now));
        // Sleeps only to the next whole second of the countdown: with 2500 ms left the title says
        // 3 and the wait is 500 ms, then 2000 ms left shows 2.
        auto to_next_second = (due - now) % std::chrono::milliseconds(TITLE_STEP_MS);
        // On an exact second the remainder is 0, which would make the wait return at once and the
        // loop spin.
        if (to_next_second == Clock::duration::zero()) to_next_second = std::chrono::milliseconds(TITLE_STEP_MS);
        const int wait_ms = platform::milliseconds_until(now + to_next_second, now);
        // A dropped key ends this wait early, but the loop measures again against `due`, so typing
        // never postpones the attempt.
        if (platform::wait_any_for(input, wait_ms) == INPUT_READY && take_input() == KeyVerdict::give_up) {
            return false;
        }
    }
    console.set_title(compose_outage_title(title, 0));
    show_outage_notice(0);
    return true;
}

void Outage::session_began() {
    // A zero timeout empties the queue without blocking. The verdict is ignored, so an Escape
    // typed during a successful login does not end the new session.
    platform::Waitable* input[] = {&platform::console().input_waitable()};
    while (platform::wait_any_for(input, 0) == INPUT_READY) take_input();
    // Cleared after the queue is emptied, since take_input may have set it just above.
    bell_rung_ = false;
    schedule_.session_began(Clock::now());
}

}  // namespace varnel::session
