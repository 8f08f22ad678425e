// Binding and listening, with the address reusable at once after a restart.
#include "agent/common/listener.h"

#include <cstring>
#include <stdexcept>

#include "agent/common/agent_log.h"

namespace varnel::agent {

using platform::UniqueFd;

namespace {

constexpr int LISTEN_BACKLOG = 64;

// The SLP responder waits on its sockets' descriptors itself: it owns them from here on.
UniqueFd owned_descriptor(platform::Socket socket, std::uint16_t& bound_port) {
    bound_port = socket.local_port();
    return UniqueFd(static_cast<int>(socket.release_native()));
}

}  // namespace

platform::Socket listen_tcp_socket(const platform::IpAddress& address, std::uint16_t port) {
    platform::Socket listener =
        platform::Socket::listen_tcp(address, port, LISTEN_BACKLOG, platform::SocketMode::deadlines);
    if (!listener.valid()) {
        throw std::runtime_error("cannot listen on " + endpoint_text(address, port) + ": " + socket_failure_text());
    }
    return listener;
}

std::string socket_failure_text() {
    const int code = platform::last_socket_error();
    // Two errnos share this code; the words cover both.
    if (code == platform::socket_error::too_many_open_files) return platform::socket_error_words(code);
    // The errno that the socket layer translated has the words; its own table finds it again.
    for (int errno_value = 1; code >= 10000 && errno_value < 256; ++errno_value) {
        if (platform::winsock_error_from_errno(errno_value) == code) return std::strerror(errno_value);
    }
    return code < 10000 ? std::strerror(code) : "socket error " + std::to_string(code);
}

UniqueFd bind_udp(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port) {
    platform::Socket socket = platform::Socket::bind_udp(address, port);
    if (!socket.valid()) throw std::runtime_error("cannot answer SLP requests on " + endpoint_text(address, port));
    return owned_descriptor(std::move(socket), bound_port);
}

}  // namespace varnel::agent
