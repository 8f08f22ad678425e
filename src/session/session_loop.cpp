// Waiting on the message semaphore, the receiver thread and the console at once.
#include "session/loop_state.h"
#include "session/session_loop.h"

#include <optional>
#include <span>

#include "platform/console.h"
#include "platform/wait.h"
#include "protocol/message_queue.h"
#include "protocol/session.h"
#include "session/console_input.h"
#include "session/dispatch.h"
#include "widgets/exit_confirmation.h"

namespace varnel::session {
namespace {

// Indices of the wait set, in the order that decides which ready handle is served first:
// every queued message is dispatched before the receiver's end is seen.
constexpr int MESSAGE_READY = 0;
constexpr int RECEIVER_ENDED = 1;
constexpr int CONSOLE_INPUT = 2;

// What ended the session, or none while it goes on.
using Step = std::optional<SessionEnd>;

// Leaving shuts the socket down, so the receiver's end follows a confirmed exit as well.
SessionEnd connection_end() {
    return widgets::exit_confirmed.load() == 1 ? SessionEnd::left : SessionEnd::link_lost;
}

Step serve_message() {
    auto message = protocol::queue_pop();
    // A count with no message is the receiver thread's last wake-up.
    if (!message) return connection_end();
    if (dispatch_message(std::move(*message)) != 0) return SessionEnd::failed;
    return std::nullopt;
}

Step serve(int index) {
    switch (index) {
    case MESSAGE_READY: return serve_message();
    case RECEIVER_ENDED: return connection_end();
    case CONSOLE_INPUT: handle_console_input(); return std::nullopt;
    default: return std::nullopt;
    }
}

}  // namespace

SessionEnd session_loop() {
    protocol::Session& session = *protocol::current_session();
    platform::Waitable* const wait_set[] = {
        &session.message_ready,
        &session.receiver_thread.ended(),
        &platform::console().input_waitable(),
    };
    widgets::exit_confirmed.store(0);
    for (;;) {
        // Read afresh each time: a pop-up that takes the console lowers it to leave input out.
        auto waited = std::span(wait_set).first(static_cast<std::size_t>(loop_state().wait_count.load()));
        if (Step end = serve(platform::wait_any(waited))) return *end;
    }
}

}  // namespace varnel::session
