// The network a client's address is counted in besides itself: /24 for IPv4, /64 for IPv6, so one
// holder of a block cannot pass for many guessers. Addresses are taken unmapped, as the agent
// judges every peer.
#pragma once

#include <string>

#include "platform/ip_address.h"

namespace varnel::agent {

platform::IpAddress peer_network(const platform::IpAddress& address);
// "192.0.2.0/24", "2001:db8::/64".
std::string peer_network_text(const platform::IpAddress& address);

}  // namespace varnel::agent
