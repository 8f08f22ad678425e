// The PROXY protocol's version 2 header: how the relay tells a server that trusts it which
// client a relayed connection comes from, before any of the client's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/ip_address.h"

namespace varnel::agent {

// The twelve bytes every version 2 header opens with; no text protocol can start with them.
inline constexpr std::array<std::uint8_t, 12> PROXY_V2_SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The binary header for a TCP connection (command PROXY): the client's address and port, then the
// address and port it reached the relay on; the IPv4 block when both addresses are IPv4 (carried
// ones included), else the IPv6 block. Ports in host order.
std::vector<std::uint8_t> build_proxy_v2_header(const platform::IpAddress& client_address, std::uint16_t client_port,
                                                const platform::IpAddress& relay_address, std::uint16_t relay_port);

}  // namespace varnel::agent
