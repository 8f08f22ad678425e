// From "host[:port]" texts to an open TCP connection, directly or through a relay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
    std::string host;
    std::uint16_t port = 0;  // 0: none given or none found
    bool had_port = false;   // the text held a colon
};

// Splits at the last colon; the port text goes through resolve_port.
EndpointText split_endpoint(std::string_view text);
// strtol-like decimal (low 16 bits), else a TCP service name, else 0. Host byte order.
std::uint16_t resolve_port(std::string_view port_text);
// Numeric address or name lookup; false for failure (255.255.255.255 included). Host byte order.
bool resolve_address(const std::string& host, std::uint32_t& address);

struct Endpoint {
    std::uint32_t address = 0;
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

// Connects the current Session's socket. Returns 0; 1 with the failure in the error slot; or
// CONNECT_CANCELLED with the slot untouched. No socket is left open unless it connected.
int open_connection(std::uint32_t address, std::uint16_t port, const ConnectWait& wait = {});

// After session_open: waits for PROXY_READY, sends PROXY_CONNECT for the target and waits for
// the relay's answer without taking it. Returns 0, or 1 with the failure in the error slot.
int proxy_handshake(const std::string& server_text, std::uint16_t caller_port, int spx_flag);

}  // namespace varnel::protocol
