// The networks the agent counts its clients in.
#include "agent/server/peer_network.h"

namespace varnel::agent {

namespace {
unsigned peer_network_bits(const platform::IpAddress& address) { return address.is_ipv6() ? 64 : 24; }
}  // namespace

platform::IpAddress peer_network(const platform::IpAddress& address) {
    return address.network_of(peer_network_bits(address));
}

std::string peer_network_text(const platform::IpAddress& address) {
    return platform::format_ip_address(peer_network(address)) + "/" + std::to_string(peer_network_bits(address));
}

}  // namespace varnel::agent
