// Reading a relay's PROXY header, version 2.
#include "agent/server/proxy_header.h"

#include <algorithm>
#include <array>

#include "agent/common/proxy_signature.h"

namespace varnel::agent {

namespace {

constexpr std::size_t FIXED = 16;
constexpr std::uint8_t VERSION_2 = 0x20;
constexpr std::uint8_t COMMAND_LOCAL = 0x0, COMMAND_PROXY = 0x1;
constexpr std::uint8_t TCP_OVER_IPV4 = 0x11, TCP_OVER_IPV6 = 0x21;
constexpr std::size_t IPV4_BLOCK = 12, IPV6_BLOCK = 36;  // both addresses and both ports

ProxyHeader verdict(ProxyHeader::Status status) {
    ProxyHeader header;
    header.status = status;
    return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes) {
    using Status = ProxyHeader::Status;
    // The signature is checked as far as it has come, so a stream that is no header is refused
    // at its first wrong byte rather than waited for.
    const std::size_t signature_seen = std::min(bytes.size(), PROXY_V2_SIGNATURE.size());
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(signature_seen),
                    PROXY_V2_SIGNATURE.begin())) {
        return verdict(Status::malformed);
    }
    if (bytes.size() > 12 && (bytes[12] & 0xF0) != VERSION_2) return verdict(Status::malformed);
    const std::uint8_t command = bytes.size() > 12 ? bytes[12] & 0x0F : COMMAND_LOCAL;
    if (command != COMMAND_LOCAL && command != COMMAND_PROXY) return verdict(Status::malformed);
    const std::uint8_t family = bytes.size() > 13 ? bytes[13] : TCP_OVER_IPV4;
    if (command == COMMAND_PROXY && family != TCP_OVER_IPV4 && family != TCP_OVER_IPV6) {
        return verdict(Status::malformed);
    }
    if (bytes.size() < FIXED) return verdict(Status::incomplete);

    const std::size_t block = static_cast<std::size_t>(bytes[14]) << 8 | bytes[15];
    if (command == COMMAND_PROXY && block < (family == TCP_OVER_IPV4 ? IPV4_BLOCK : IPV6_BLOCK)) {
        return verdict(Status::malformed);
    }
    if (bytes.size() < FIXED + block) return verdict(Status::incomplete);

    ProxyHeader header = verdict(Status::complete);
    header.length = FIXED + block;
    if (command == COMMAND_LOCAL) return header;
    const auto addresses = bytes.subspan(FIXED);
    std::size_t port_at = 0;
    if (family == TCP_OVER_IPV4) {
        header.source = platform::IpAddress(static_cast<std::uint32_t>(addresses[0]) << 24 |
                                            static_cast<std::uint32_t>(addresses[1]) << 16 |
                                            static_cast<std::uint32_t>(addresses[2]) << 8 | addresses[3]);
        port_at = 8;
    } else {
        std::array<std::uint8_t, 16> source{};
        std::copy_n(addresses.begin(), 16, source.begin());
        // A carried IPv4 address is judged as IPv4, as a dual-stack listener's peers are.
        header.source = platform::IpAddress::ipv6(source).unmapped();
        port_at = 32;
    }
    header.source_port = static_cast<std::uint16_t>(addresses[port_at] << 8 | addresses[port_at + 1]);
    return header;
}

}  // namespace varnel::agent
