// The client's messages onto the open Session's socket, one whole packet at a time.
#include "protocol/senders.h"

#include <mutex>
#include <span>
#include <vector>

#include "protocol/session.h"

namespace varnel::protocol {
namespace {

// The main thread and a pop-up thread may both send; a packet must never be split by another.
std::mutex send_lock;

void send_packet(std::span<const std::uint8_t> packet) {
    Session* session = current_session();
    if (session == nullptr || !session->socket.valid()) return;
    std::lock_guard lock(send_lock);
    // Not reported: a broken connection is the receiver thread's to notice.
    session->socket.send_all(packet);
}

}  // namespace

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

int send_proxy_connect(std::string_view target_host, std::uint16_t target_port, int spx_flag) {
    std::optional<std::vector<std::uint8_t>> packet =
        build_proxy_connect(target_host, target_port, spx_flag != 0);
    if (!packet) return 1;
    send_packet(*packet);
    return 0;
}

}  // namespace varnel::protocol
