// What the Windows socket files share: the one IPv4 address builder, sends without delay, and a
// failure recorded for last_socket_error() by its WinSock number.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace varnel::platform::win32 {

sockaddr_in ipv4_endpoint(std::uint32_t address, std::uint16_t port);
// The address and port of an endpoint, in host order.
void endpoint_parts(const sockaddr_in& endpoint, std::uint32_t& address, std::uint16_t& port);

// Nagle's algorithm off, for every TCP socket opened or accepted here.
void send_without_delay(SOCKET socket);

// Record the failure for last_socket_error() and return its WinSock number.
int fail_with_last_error();

}  // namespace varnel::platform::win32
