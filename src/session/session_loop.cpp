// Waiting on the message semaphore, the receiver thread and the console at once.
#include "session/loop_state.h"
#include "session/session_loop.h"

#include <span>

#include "platform/console.h"
#include "platform/wait.h"
#include "protocol/message_queue.h"
#include "protocol/session.h"
#include "session/console_input.h"
#include "session/dispatch.h"
#include "session/screen_list.h"

namespace varnel::session {
namespace {

// Indices of the wait set, in the order that decides which ready handle is served first:
// every queued message is dispatched before the receiver's end is seen.
constexpr int MESSAGE_READY = 0;
constexpr int RECEIVER_ENDED = 1;
constexpr int CONSOLE_INPUT = 2;

enum class Step { go_on, stop };

Step serve_message() {
    auto message = protocol::queue_pop();
    // A count with no message is the receiver thread's last wake-up.
    if (!message) return Step::stop;
    return dispatch_message(std::move(*message)) == 0 ? Step::go_on : Step::stop;
}

Step serve(int index) {
    switch (index) {
    case MESSAGE_READY: return serve_message();
    case RECEIVER_ENDED: return Step::stop;
    case CONSOLE_INPUT: handle_console_input(); return Step::go_on;
    default: return Step::go_on;
    }
}

}  // namespace

void session_loop() {
    protocol::Session& session = *protocol::current_session();
    platform::Waitable* const wait_set[] = {
        &session.message_ready,
        &session.receiver_thread.ended(),
        &platform::console().input_waitable(),
    };
    for (;;) {
        // Read afresh each time: a pop-up that takes the console lowers it to leave input out.
        auto waited = std::span(wait_set).first(static_cast<std::size_t>(loop_state().wait_count.load()));
        if (serve(platform::wait_any(waited)) == Step::stop) break;
    }
    screen_list_destroy();
}

}  // namespace varnel::session
