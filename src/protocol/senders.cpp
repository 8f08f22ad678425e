// The client's messages onto the open Session's socket, one whole packet at a time.
#include "protocol/senders.h"

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include "platform/error_slot.h"
#include "platform/socket_error.h"
#include "protocol/relay_refusal.h"
#include "protocol/session.h"

namespace varnel::protocol {
namespace {

// The main thread and a pop-up thread may both send; a packet must never be split by another.
std::mutex send_lock;

std::atomic<int> send_timeout{DEFAULT_SEND_TIMEOUT_MS};

void send_packet(std::span<const std::uint8_t> packet) {
    std::shared_ptr<platform::Stream> stream = session_stream();
    if (stream == nullptr) return;
    std::lock_guard lock(send_lock);
    const int code = stream->send_all(packet, send_timeout_ms());
    // Any other failure is a broken connection, the receiver thread's to notice. A server that
    // stops reading breaks nothing the receiver could see, so the connection is ended here;
    // otherwise every later send would wait out its own deadline.
    if (code == platform::socket_error::timed_out) {
        platform::set_error_format("send: Unknown socket error (%d)", code);
        stream->shutdown_both();
    }
}

}  // namespace

int send_timeout_ms() { return send_timeout.load(); }

void set_send_timeout_ms(int timeout_ms) { send_timeout.store(timeout_ms); }

void send_auth_response(const Digest& digest) { send_packet(build_auth_response(digest)); }

void send_screen_start(std::uint32_t screen_id) { send_packet(build_screen_start(screen_id)); }

void send_screen_stop(std::uint32_t screen_id) { send_packet(build_screen_stop(screen_id)); }

void send_screen_activate(std::uint32_t screen_id) {
    send_packet(build_screen_activate(screen_id));
}

void send_key(std::uint32_t screen_id, std::uint16_t key_code) {
    send_packet(build_key(screen_id, key_code));
}

void send_screen_ack(std::uint32_t screen_id, std::uint32_t sequence) {
    send_packet(build_screen_ack(screen_id, sequence));
}

int send_proxy_connect(std::string_view target_host, std::uint16_t target_port, int spx_flag, bool ask_why) {
    std::optional<std::vector<std::uint8_t>> packet =
        ask_why ? build_proxy_connect_asking_why(target_host, target_port, spx_flag != 0)
                : build_proxy_connect(target_host, target_port, spx_flag != 0);
    if (!packet) return 1;
    send_packet(*packet);
    return 0;
}

}  // namespace varnel::protocol
