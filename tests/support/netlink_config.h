// Configuring the network of a namespace a test made for itself, over rtnetlink and ioctl: the
// calls `ip link`, `ip addr` and `ip route` would make, acting on the calling thread's network
// namespace. Each returns empty on success, otherwise what went wrong.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::test {

// Sets the interface up, with multicast on.
std::string bring_up_interface(const std::string& name);

// `ip link add NAME type veth peer name PEER netns FD`: the peer end goes to the network
// namespace that peer_namespace_fd (an open /proc/.../ns/net) refers to.
std::string add_veth_pair(const std::string& name, const std::string& peer, int peer_namespace_fd);

// `ip addr add ADDRESS/PREFIX dev NAME`; address in host order.
std::string add_ipv4_address(const std::string& name, std::uint32_t address, int prefix_length);

// `ip route add DESTINATION/PREFIX dev NAME src SOURCE`; addresses in host order.
std::string add_route(std::uint32_t destination, int prefix_length, const std::string& name,
                      std::uint32_t source);

}  // namespace varnel::test
