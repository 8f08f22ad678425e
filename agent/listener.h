// Listening sockets for the agent and the relay.
#pragma once

#include <cstdint>

#include "agent/unique_fd.h"

namespace varnel::agent {

// A non-blocking listening TCP socket on address:port (host order; port 0: the system picks,
// reported in bound_port). Throws std::runtime_error with a message for the operator.
UniqueFd listen_tcp(std::uint32_t address, std::uint16_t port, std::uint16_t& bound_port);

}  // namespace varnel::agent
