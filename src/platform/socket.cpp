// What sockets do the same on every system: the last error, ownership, the address formatter,
// and the steps in deadline mode (try; while the system says the step would block, wait for the
// socket or the stop until the deadline, then try again).
#include "platform/socket.h"

#include <utility>

namespace varnel::platform {
namespace {
thread_local int last_error = 0;
}

int record_socket_error(int code) {
    last_error = code;
    return code;
}

int last_socket_error() { return last_error; }

std::string format_ipv4_address(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

std::intptr_t Socket::release_native() { return std::exchange(handle_, -1); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

SocketWait Socket::connect_until(const IpAddress& address, std::uint16_t port, Waitable* stop,
                                 SocketDeadline deadline) {
    const Step started = try_connect(address, port);
    if (started != Step::would_block) return started == Step::done ? SocketWait::ready : SocketWait::failed;
    const SocketWait waited = wait_until(SocketReady::writable, stop, deadline);
    if (waited != SocketWait::ready) return waited;
    return connect_succeeded() ? SocketWait::ready : SocketWait::failed;
}

SocketWait Socket::finish_connect_until(Waitable* stop, SocketDeadline deadline) {
    const SocketWait waited = wait_until(SocketReady::writable, stop, deadline);
    if (waited != SocketWait::ready) return waited;
    return connect_succeeded() ? SocketWait::ready : SocketWait::failed;
}

SocketWait Socket::send_all_until(std::span<const std::uint8_t> bytes, Waitable* stop,
                                  SocketDeadline deadline) {
    while (!bytes.empty()) {
        std::size_t sent = 0;
        const Step step = send_now(bytes, sent);
        if (step == Step::failed) return SocketWait::failed;
        bytes = bytes.subspan(sent);
        if (step == Step::would_block) {
            const SocketWait waited = wait_until(SocketReady::writable, stop, deadline);
            if (waited != SocketWait::ready) return waited;
        }
    }
    return SocketWait::ready;
}

SocketWait Socket::receive_until(std::span<std::uint8_t> buffer, std::size_t& received,
                                 Waitable* stop, SocketDeadline deadline) {
    received = 0;
    for (;;) {
        const Step step = receive_now(buffer, received);
        if (step != Step::would_block) return step == Step::done ? SocketWait::ready : SocketWait::failed;
        const SocketWait waited = wait_until(SocketReady::readable, stop, deadline);
        if (waited != SocketWait::ready) return waited;
    }
}

// Waits before each try: a process out of descriptors is told so by accept whether or not a
// connection is waiting, so trying first would fail at once, again and again, on a quiet listener.
SocketWait Socket::accept_until(Socket& accepted, IpAddress& peer_address, std::uint16_t& peer_port,
                                Waitable* stop, SocketDeadline deadline) {
    for (;;) {
        const SocketWait waited = wait_until(SocketReady::readable, stop, deadline);
        if (waited != SocketWait::ready) return waited;
        const Step step = accept_now(accepted, peer_address, peer_port);
        if (step != Step::would_block) return step == Step::done ? SocketWait::ready : SocketWait::failed;
    }
}

SocketWait Socket::accept_until(Socket& accepted, std::uint32_t& peer_address, std::uint16_t& peer_port,
                                Waitable* stop, SocketDeadline deadline) {
    IpAddress peer;
    const SocketWait result = accept_until(accepted, peer, peer_port, stop, deadline);
    peer_address = peer.unmapped().ipv4();
    return result;
}

Socket Socket::accept(std::uint32_t* peer_address) {
    IpAddress peer;
    Socket accepted = accept(&peer);
    if (peer_address != nullptr) *peer_address = peer.unmapped().ipv4();
    return accepted;
}

}  // namespace varnel::platform
