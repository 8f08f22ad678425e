// The session loop's own state beside the connection: which handles it waits on, the sync mode
// and the pop-up thread.
#pragma once

#include <atomic>

#include "platform/thread.h"

namespace varnel::session {

// Handles the session loop waits on: with console input (normal running), or without it while a
// pop-up owns the console or the session is being left.
inline constexpr int WAIT_WITH_CONSOLE = 3;
inline constexpr int WAIT_WITHOUT_CONSOLE = 2;

struct LoopState {
    std::atomic<int> wait_count{WAIT_WITH_CONSOLE};
    std::atomic<int> sync_mode{0};
    // After a reconnect, until the first full image: the screen in view is the old one, and a
    // key typed at it would land on whatever the server now shows.
    std::atomic<bool> keys_held{false};
    platform::Thread popup_thread;
};

// The program's one loop state. The main thread starts it for each connection; a pop-up thread
// reads and lowers the wait count and reads the sync mode in between.
LoopState& loop_state();

// A new connection's loop: the console belongs to the loop, the sync mode comes from the sync
// flag. Main thread, with no pop-up running (a finished one is joined here).
void start_loop_state(int sync_flag);

}  // namespace varnel::session
