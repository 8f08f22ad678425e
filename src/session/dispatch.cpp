// The session's dispatcher: screen lists, released screens and screen updates.
#include "session/dispatch.h"

#include <mutex>

#include "platform/error_slot.h"
#include "session/loop_state.h"
#include "session/outgoing.h"
#include "session/screen_list.h"
#include "session/screen_update.h"

namespace varnel::session {
namespace {

using Lock = std::lock_guard<std::mutex>;

bool watching(std::uint32_t screen_id) { return current_screen_id() == screen_id; }

int on_screen_list(const protocol::Message& message) {
    Lock lock(screen_list().screen_lock);
    if (const auto watched = current_screen_id()) outgoing().screen_stop(*watched);
    if (screen_list_update(message) != 0) return 1;
    if (const auto watched = current_screen_id()) outgoing().screen_start(*watched);
    return 0;
}

int on_screen_released() {
    Lock lock(screen_list().screen_lock);
    screen_list().current = NO_SCREEN;
    return 0;
}

// A full image may come for another listed screen (the server switched on its own): it becomes
// the watched one without a stop or a start being sent.
int on_screen_full(const protocol::Message& message) {
    Lock lock(screen_list().screen_lock);
    if (!watching(message.parameter)) {
        screen_list().current = screen_index_of(message.parameter);
        if (screen_list().current == NO_SCREEN) {
            platform::set_error("Invalid data received");
            return 1;
        }
    }
    const int result = apply_screen_update(message, UpdateKind::full_image);
    if (result == 0) loop_state().keys_held.store(false);
    return result;
}

// A delta for any screen but the watched one has no image to apply to; it is dropped unacknowledged.
int on_screen_delta(const protocol::Message& message) {
    Lock lock(screen_list().screen_lock);
    if (!watching(message.parameter)) return 0;
    return apply_screen_update(message, UpdateKind::delta);
}

}  // namespace

int dispatch_message(protocol::Message message) {
    switch (message.type) {
    case protocol::SCREEN_LIST: return on_screen_list(message);
    case protocol::SCREEN_RELEASED: return on_screen_released();
    case protocol::SCREEN_FULL: return on_screen_full(message);
    case protocol::SCREEN_DELTA: return on_screen_delta(message);
    default: return 0;  // the login's messages and anything unknown mean nothing here
    }
}

}  // namespace varnel::session
