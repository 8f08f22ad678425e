// The receiver thread: waits for the socket, reads whole messages and queues them in order.
#include "protocol/receiver.h"

#include <algorithm>

#include <cstdint>
#include <span>
#include <vector>
#include <string>
#include <utility>

#include "platform/error_slot.h"
#include "platform/socket_error.h"
#include "protocol/message_framer.h"
#include "protocol/message_queue.h"
#include "protocol/tls_offer.h"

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

namespace {

// Notices the greetings that offer TLS, after which the peer sends nothing until the client
// answers: a relay's PROXY_READY that makes the offer, and the server's challenge that makes it
// followed by SERVER_INFO. The receiver stops there, so that it never reads the handshake's
// bytes as messages.
class TlsOfferWatch {
public:
    TlsOfferWatch(bool watching, bool watching_relay) : watching_(watching), watching_relay_(watching_relay) {}
    void saw(const Message& message) {
        if (watching_relay_) {
            watching_relay_ = false;  // the relay speaks first and once
            if (message.type == PROXY_READY) stop_now_ = relay_offers_tls(message.payload);
            return;
        }
        if (!watching_) return;
        if (message.type == AUTH_CHALLENGE) {
            offered_ = challenge_offers_tls(message.payload);
        } else if (message.type == SERVER_INFO && offered_) {
            stop_now_ = true;
            watching_ = false;  // once per connection: the login inside TLS offers nothing
        }
    }
    // True once, when the receiver must wait for the login's decision.
    bool stop_now() { return std::exchange(stop_now_, false); }

private:
    bool watching_;
    bool watching_relay_;
    bool offered_ = false;
    bool stop_now_ = false;
};

}  // namespace

void receive_loop(Session& session) {
    MessageFramer framer;
    std::vector<std::uint8_t> buffer(RECEIVE_CHUNK);
    bool queue_closed = false;
    bool first_bytes_kept = false;
    TlsOfferWatch offer(session.take_tls_offer, session.take_relay_tls_offer);
    std::shared_ptr<platform::Stream> stream = session_stream();
    // The stream blocks: a receive waits for the next bytes, and returns at once when the
    // session shuts it down or the peer closes or resets it. A partial message at the end goes
    // with the connection.
    while (!queue_closed && stream) {
        std::size_t received = 0;
        const int code = stream->receive(buffer, received);
        if (code != 0) {
            const std::string fault = stream->fault();
            if (!fault.empty()) {
                platform::set_error(fault.c_str());
            } else {
                report_unless_quiet("recv", code);
            }
            break;
        }
        if (received == 0) break;  // the peer closed the connection
        if (!first_bytes_kept) {
            std::lock_guard lock(session.first_bytes_lock);
            session.first_bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(received, FIRST_BYTES_KEPT)));
            first_bytes_kept = true;
        }
        framer.feed(std::span(buffer.data(), received), [&](Message message) {
            offer.saw(message);
            // A push fails only when the session is closing; the message goes with the session.
            if (!queue_closed && queue_push(std::move(message)) != 0) queue_closed = true;
        });
        if (offer.stop_now()) {
            session.tls_decided.wait();
            session.tls_decided.reset();  // for the server's offer after the relay's
            stream = session_stream();  // the private one, or none when the session is closing
        }
    }
    // The flag first: whoever the release wakes must already see it.
    connection_closed.store(1);
    session.message_ready.release();
}

}  // namespace varnel::protocol
