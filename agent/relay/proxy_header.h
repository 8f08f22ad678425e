// The PROXY protocol's headers: the version 2 header with which the relay tells a server that
// trusts it which client a relayed connection comes from, before any of the client's bytes, and
// the guard that keeps a client from sending one of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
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

// Watches the first bytes a client sends after its connect request: a server that trusts the
// relay would take a PROXY header there (the text form's "PROXY " or the binary signature) as
// the relay's own, and believe whatever address the client wrote in it. Bytes that could still
// start one are held back until they cannot.
class ClientHeaderGuard {
public:
    enum class Verdict {
        pass,    // `out` holds what to forward: held bytes and these
        hold,    // too few bytes to tell; nothing to forward yet
        forged,  // a PROXY header: the connection must end
    };
    Verdict take(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
    bool forged() const { return forged_; }

private:
    std::vector<std::uint8_t> held_;
    bool decided_ = false;
    bool forged_ = false;
};

}  // namespace varnel::agent
