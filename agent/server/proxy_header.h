// The header a trusted relay puts before a client's bytes to tell the agent who the client is
// (the PROXY protocol's binary form, version 2). Pure: bytes in, a verdict out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/ip_address.h"

namespace varnel::agent {

struct ProxyHeader {
    enum class Status {
        incomplete,  // a prefix of a valid header: more bytes are needed
        malformed,   // not a header this agent takes: the connection must close
        complete,
    };
    Status status = Status::incomplete;
    std::size_t length = 0;  // complete: the header's bytes, after which the client's own begin
    // complete: the client's address and port; none for LOCAL (the relay speaking for itself),
    // where the connection's own address holds.
    std::optional<platform::IpAddress> source;
    std::uint16_t source_port = 0;
};

// The longest header taken: the fixed part and the most its length field can say.
inline constexpr std::size_t PROXY_HEADER_MAX = 16 + 65535;

// Reads the header at the start of `bytes`. PROXY over TCP on IPv4 or IPv6, and LOCAL of any
// family, are taken; TLVs after the addresses are skipped unread.
ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace varnel::agent
