// From "host[:port]" texts to an open TCP connection, directly or through a relay.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

#include "platform/wait.h"

namespace varnel::protocol {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 2034;
inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 2035;
inline constexpr std::uint16_t DEFAULT_SPX_SERVER_PORT = 16800;

// How long the relay exchange and the login wait for each reply before giving up.
inline constexpr int DEFAULT_REPLY_TIMEOUT_MS = 30000;
int reply_timeout_ms();
void set_reply_timeout_ms(int timeout_ms);  // tests make it short

struct EndpointText {
    std::string host;        // without the brackets of "[::1]:2034"
    std::uint16_t port = 0;  // 0: none given or none found
    bool had_port = false;   // the text held a colon after the host
};

// "[HOST]:PORT" and "[HOST]" take the host from the brackets; a text that is an IPv6 address as a
// whole ("::1", "fe80::2") is a host without a port, so "::1:2034" is an address too (write
// "[::1]:2034" for the port); anything else splits at the last colon, and the port text goes
// through resolve_port. A bracket left open, or followed by anything but ":PORT", leaves the text
// whole as the host, for the resolver to refuse.
EndpointText split_endpoint(std::string_view text);
// The server's port: the text's own; else the caller's (0: none) when the text names no port;
// else the default for the way the server is reached, which is SPX only when a relay reaches it
// so. A port written as 0 or as an unknown name is the default. Everything that names the server
// (the relay's request, its known-servers entry, the notices) takes its port from here.
std::uint16_t server_port(const EndpointText& server, std::uint16_t caller_port, bool relay_over_spx);
// The relay's port: the text's own, else the default (a port written as 0 included).
std::uint16_t relay_port(const EndpointText& relay);
// strtol-like decimal (low 16 bits), else a TCP service name, else 0. Host byte order.
std::uint16_t resolve_port(std::string_view port_text);
// Numeric address or name lookup; false for failure (255.255.255.255 included). Every address
// of the name, IPv4 and IPv6, in the system's order of preference.
bool resolve_address(const std::string& host, std::vector<platform::IpAddress>& addresses);

struct Endpoint {
    platform::IpAddress address;                  // the first of addresses
    std::vector<platform::IpAddress> addresses;  // each is tried in turn
    std::uint16_t port = 0;
    bool relay_in_use = false;
};

// Picks where to connect from the server text, the caller's port (0: none) and the relay text.
// Returns 0, or 1 with the failure in the error slot.
int select_endpoint(const std::string& server_text, std::uint16_t caller_port,
                    const std::string& relay_text, Endpoint& endpoint);

// A connect that takes longer than this has met a host that does not answer.
inline constexpr int DEFAULT_CONNECT_TIMEOUT_MS = 15000;
// open_connection's result when the user gave up waiting.
inline constexpr int CONNECT_CANCELLED = 2;

// How open_connection waits. Each time `interrupt` is signalled `cancelled` is asked (and must
// take what signalled it, or the wait spins); true gives up.
struct ConnectWait {
    int time_limit_ms = DEFAULT_CONNECT_TIMEOUT_MS;
    platform::Waitable* interrupt = nullptr;
    std::function<bool()> cancelled;
    // The address is the relay's: the failure texts say so, naming it.
    bool to_relay = false;
};

// Connects the current Session's socket to the first address that takes the connection, trying
// them in order within one time limit. Returns 0; 1 with the failure in the error slot (the last
// address's, or the time-out); or CONNECT_CANCELLED with the slot untouched. No socket is left
// open unless it connected.
int open_connection(std::span<const platform::IpAddress> addresses, std::uint16_t port, const ConnectWait& wait = {});
int open_connection(const platform::IpAddress& address, std::uint16_t port, const ConnectWait& wait = {});

// After session_open: waits for PROXY_READY, sends PROXY_CONNECT for the target and waits for
// the relay's answer without taking it. Returns 0, or 1 with the failure in the error slot.
int proxy_handshake(const std::string& server_text, std::uint16_t caller_port, int spx_flag);

}  // namespace varnel::protocol
