// Writing the PROXY protocol's version 2 header, and refusing one that a client writes.
#include "agent/relay/proxy_header.h"

#include <algorithm>
#include <string_view>

namespace varnel::agent {

namespace {

constexpr std::uint8_t VERSION_2_PROXY = 0x21;  // version 2 in the high nibble, command PROXY
constexpr std::uint8_t TCP_OVER_IPV4 = 0x11;    // family AF_INET, protocol STREAM
constexpr std::uint8_t TCP_OVER_IPV6 = 0x21;    // family AF_INET6, protocol STREAM
constexpr std::uint16_t IPV4_ADDRESSES = 12;    // two addresses and two ports
constexpr std::uint16_t IPV6_ADDRESSES = 36;

void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The 16 bytes of an address in the IPv6 block: an IPv4 one as ::ffff:a.b.c.d.
void put_ipv6(std::vector<std::uint8_t>& out, const platform::IpAddress& address) {
    if (address.is_ipv6()) {
        out.insert(out.end(), address.bytes().begin(), address.bytes().end());
        return;
    }
    out.insert(out.end(), 10, 0);
    out.insert(out.end(), 2, 0xFF);
    put_be(out, address.ipv4(), 4);
}

constexpr std::string_view PROXY_V1_START = "PROXY ";

// True when `bytes` and `start` agree over the shorter of the two.
template <typename Start>
bool agrees_with(std::span<const std::uint8_t> bytes, const Start& start) {
    const std::size_t length = std::min(bytes.size(), start.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), start.begin(),
                      [](std::uint8_t byte, auto expected) { return byte == static_cast<std::uint8_t>(expected); });
}

}  // namespace

ClientHeaderGuard::Verdict ClientHeaderGuard::take(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    out.clear();
    if (forged_) return Verdict::forged;
    if (decided_) {
        out.assign(bytes.begin(), bytes.end());
        return Verdict::pass;
    }
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    const bool like_v1 = agrees_with(held_, PROXY_V1_START);
    const bool like_v2 = agrees_with(held_, PROXY_V2_SIGNATURE);
    if ((like_v1 && held_.size() >= PROXY_V1_START.size()) || (like_v2 && held_.size() >= PROXY_V2_SIGNATURE.size())) {
        forged_ = true;
        held_.clear();
        return Verdict::forged;
    }
    if (like_v1 || like_v2) return Verdict::hold;
    decided_ = true;
    out = std::move(held_);
    held_ = {};
    return Verdict::pass;
}

std::vector<std::uint8_t> build_proxy_v2_header(const platform::IpAddress& client_address, std::uint16_t client_port,
                                                const platform::IpAddress& relay_address, std::uint16_t relay_port) {
    // Both addresses go in one block of one family: IPv4 when both are, else both as IPv6.
    const platform::IpAddress client = client_address.unmapped();
    const platform::IpAddress relay = relay_address.unmapped();
    const bool both_ipv4 = !client.is_ipv6() && !relay.is_ipv6();
    std::vector<std::uint8_t> header(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end());
    header.push_back(VERSION_2_PROXY);
    header.push_back(both_ipv4 ? TCP_OVER_IPV4 : TCP_OVER_IPV6);
    if (both_ipv4) {
        put_be(header, IPV4_ADDRESSES, 2);
        put_be(header, client.ipv4(), 4);
        put_be(header, relay.ipv4(), 4);
    } else {
        put_be(header, IPV6_ADDRESSES, 2);
        put_ipv6(header, client);
        put_ipv6(header, relay);
    }
    put_be(header, client_port, 2);
    put_be(header, relay_port, 2);
    return header;
}

}  // namespace varnel::agent
