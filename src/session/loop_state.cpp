// The session loop's state, one for the program, started afresh with each connection.
#include "session/loop_state.h"

namespace varnel::session {

LoopState& loop_state() {
    static LoopState state;
    return state;
}

void start_loop_state(int sync_flag) {
    LoopState& state = loop_state();
    state.popup_thread = platform::Thread();  // joins a finished pop-up
    state.wait_count.store(WAIT_WITH_CONSOLE);
    state.sync_mode.store(sync_flag);
    state.keys_held.store(false);
}

}  // namespace varnel::session
