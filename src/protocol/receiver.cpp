// The receiver thread: waits for the socket, reads whole messages and queues them in order.
#include "protocol/receiver.h"

#include <optional>

#include "platform/error_slot.h"
#include "platform/socket_error.h"
#include "protocol/message_framer.h"
#include "protocol/message_queue.h"

namespace varnel::protocol {
namespace {

// The ordinary ends of a connection: the session closed or shut the socket, or the peer reset.
constexpr int QUIET_ENDS[] = {
    platform::socket_error::not_a_socket,
    platform::socket_error::connection_reset,
    platform::socket_error::shut_down,
};

void report_unless_quiet(const char* call, int code) {
    for (int quiet : QUIET_ENDS) {
        if (code == quiet) return;
    }
    platform::set_error_format("%s: Unknown socket error (%d)", call, code);
}

// Blocks until the next message starts to arrive or the connection ends. False: it ended.
bool wait_for_next_message(platform::Socket& socket) {
    bool readable = false;
    const int code = socket.wait_readable(-1, readable);
    if (code == 0) return true;
    report_unless_quiet("select", code);
    return false;
}

// Reads one whole message. None when the connection ends first; a partial message is dropped.
std::optional<Message> read_message(platform::Socket& socket, MessageFramer& framer) {
    std::size_t received = 0;
    do {
        const int code = socket.receive(framer.next_space(), received);
        if (code != 0) {
            report_unless_quiet("recv", code);
            return std::nullopt;
        }
        if (received == 0) return std::nullopt;  // the peer closed the connection
    } while (!framer.commit(received));
    return framer.take_message();
}

}  // namespace

void receive_loop(Session& session) {
    MessageFramer framer;
    while (wait_for_next_message(session.socket)) {
        std::optional<Message> message = read_message(session.socket, framer);
        // A push fails only when the session is closing; the message goes with the session.
        if (!message || queue_push(std::move(*message)) != 0) break;
    }
    // The flag first: whoever the release wakes must already see it.
    connection_closed.store(1);
    session.message_ready.release();
}

}  // namespace varnel::protocol
