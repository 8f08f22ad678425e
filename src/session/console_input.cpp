// Console input during a session, one record per call: keys for the current screen, hot keys.
#include "session/console_input.h"

#include "platform/console.h"
#include "protocol/session.h"
#include "session/key_translation.h"
#include "session/loop_state.h"
#include "session/outgoing.h"
#include "session/screen_list.h"

namespace varnel::session {
namespace {

// The code one repetition of the event sends, or NO_KEY_CODE; runs the hot key it names.
KeyCode key_code_of(const platform::KeyEvent& event) {
    const KeyCode code = translate_key(event);
    return code != NO_KEY_CODE ? code : char_key_code(event.ascii_char);
}

bool session_owns_console() {
    return loop_state().wait_count.load() == WAIT_WITH_CONSOLE;
}

}  // namespace

void handle_console_input() {
    // Each repetition counts on its own, so a hot key held down repeats its action.
    platform::read_key_presses(platform::console(), [](const platform::KeyEvent& key) {
        // Once leaving was confirmed or the connection ended under a pop-up, the rest of a
        // repeated key is not the session's any more: no second dialog, no keys into a shut socket.
        if (!session_owns_console()) return false;
        const KeyCode code = key_code_of(key);
        const auto watched = current_screen_id();
        if (code == NO_KEY_CODE || code == KEY_HANDLED_LOCALLY || !watched) return true;
        if (!loop_state().keys_held.load()) outgoing().key(*watched, code);
        return true;
    });
}

}  // namespace varnel::session
