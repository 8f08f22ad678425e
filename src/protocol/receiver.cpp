// The receiver thread: waits for the socket, reads whole messages and queues them in order.
#include "protocol/receiver.h"

#include <cstdint>
#include <span>
#include <vector>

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

// One read takes whatever has arrived, up to this much: a screen update is usually one read, and
// a burst of them costs one system call, not two per message.
constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;  // bytes

}  // namespace

void receive_loop(Session& session) {
    MessageFramer framer;
    std::vector<std::uint8_t> buffer(RECEIVE_CHUNK);
    bool queue_closed = false;
    // The socket blocks: a receive waits for the next bytes, and returns at once when the
    // session shuts the socket down or the peer closes or resets it. A partial message at the
    // end goes with the connection.
    while (!queue_closed) {
        std::size_t received = 0;
        const int code = session.socket.receive(buffer, received);
        if (code != 0) {
            report_unless_quiet("recv", code);
            break;
        }
        if (received == 0) break;  // the peer closed the connection
        framer.feed(std::span(buffer.data(), received), [&queue_closed](Message message) {
            // A push fails only when the session is closing; the message goes with the session.
            if (!queue_closed && queue_push(std::move(message)) != 0) queue_closed = true;
        });
    }
    // The flag first: whoever the release wakes must already see it.
    connection_closed.store(1);
    session.message_ready.release();
}

}  // namespace varnel::protocol
