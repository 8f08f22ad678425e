// Listening sockets for the agent and the relay, and the agent's SLP socket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/socket.h"

namespace varnel::agent {

// A listening TCP socket on address:port (host order; port 0: the system picks, see
// local_port()), in deadline mode: the agent's loop takes connections by accept_now, the relay's
// thread by accept_until. Throws std::runtime_error with a message for the operator that ends with
// the reason.
platform::Socket listen_tcp_socket(const platform::IpAddress& address, std::uint16_t port);

// A non-blocking UDP socket bound to address:port, owned as a descriptor (the port bound goes to
// bound_port). Throws std::runtime_error when it cannot be bound.
platform::UniqueFd bind_udp(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port);

// Why the calling thread's last socket call failed, in words for the operator ("Address already
// in use"), also where the socket layer turned the errno into a WinSock number.
std::string socket_failure_text();

}  // namespace varnel::agent
