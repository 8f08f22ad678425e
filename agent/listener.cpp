// Binding and listening, with the address reusable at once after a restart.
#include "agent/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "agent/agent_log.h"

namespace varnel::agent {

namespace {

// Opens the IPv4 sockets that clients reach the programs on. bound_socket() does the work common
// to TCP and UDP, and its callers add listen() or the wording of the failure; listen_tcp_socket()
// goes through the platform's own socket type instead. A socket that cannot be bound or listened
// on ends in an exception naming the endpoint.
constexpr int LISTEN_BACKLOG = 64;

UniqueFd bound_socket(int type, std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port,
                      const char* failure) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw std::runtime_error("cannot create a socket");
    // The option must be set before bind() to have effect; without it a restart could fail while
    // old connections linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        throw std::runtime_error(failure + endpoint_text(address, port));
    }
    // With port 0 the system chooses the number during bind(), so the real one is read back;
    // `where` is overwritten with it in network order.
    socklen_t length = sizeof where;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length);
    bound_port = ntohs(where.sin_port);
    return fd;
}

}  // namespace

UniqueFd listen_tcp(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port) {
    UniqueFd fd = bound_socket(SOCK_STREAM, address, port, bound_port, "cannot listen on ");
    // Two sockets can sometimes share a bound address and clash only here, so this failure gets
    // the same words as a failed bind().
    if (::listen(fd.get(), LISTEN_BACKLOG) != 0) {
        throw std::runtime_error("cannot listen on " + endpoint_text(address, port));
    }
    return fd;
}

platform::Socket listen_tcp_socket(std::uint32_t address, std::uint16_t port) {
    platform::Socket listener =
        platform::Socket::listen_tcp(address, port, LISTEN_BACKLOG, platform::SocketMode::deadlines);
    if (!listener.valid()) throw std::runtime_error("cannot listen on " + endpoint_text(address, port));
    return listener;
}

UniqueFd bind_udp(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port) {
    return bound_socket(SOCK_DGRAM, address, port, bound_port, "cannot answer SLP requests on ");
}

}  // namespace varnel::agent
