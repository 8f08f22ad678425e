// What the POSIX socket files share: the address builders, sends without delay, and a failure
// recorded for last_socket_error() by its WinSock number.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/ip_address.h"

namespace varnel::platform::posix {

sockaddr_in ipv4_endpoint(std::uint32_t address, std::uint16_t port);
// The address and port of an endpoint, in host order.
void endpoint_parts(const sockaddr_in& endpoint, std::uint32_t& address, std::uint16_t& port);

// An IPv4 or IPv6 endpoint as the system takes it.
struct SocketEndpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
SocketEndpoint ip_endpoint(const IpAddress& address, std::uint16_t port);
// The address and port of an IPv4 or IPv6 endpoint; false for another family.
bool endpoint_parts(const SocketEndpoint& endpoint, IpAddress& address, std::uint16_t& port);
int address_family(IpFamily family);

// Nagle's algorithm off, for every TCP socket opened or accepted here.
void send_without_delay(int fd);

// Record the failure for last_socket_error() and return its WinSock number.
int fail_with_errno(int errno_value);

}  // namespace varnel::platform::posix
