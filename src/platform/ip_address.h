// One IPv4 or IPv6 address, its text forms, and the prefixes that allow lists match against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varnel::platform {

enum class IpFamily : std::uint8_t { ipv4, ipv6 };

// An IPv4 address converts from its host-order number (127.0.0.1 is 0x7F000001), so code that
// speaks only IPv4 reads as it did. Zone ids (fe80::1%eth0) have no place here: a link-local
// address would need an interface beside it, and nothing in this program chooses one.
class IpAddress {
public:
    IpAddress() = default;  // 0.0.0.0
    IpAddress(std::uint32_t ipv4);  // NOLINT: implicit on purpose, see above
    // From the 16 bytes in network order.
    static IpAddress ipv6(const std::array<std::uint8_t, 16>& bytes);

    IpFamily family() const { return family_; }
    bool is_ipv6() const { return family_ == IpFamily::ipv6; }
    // The host-order number of an IPv4 address; 0 for IPv6.
    std::uint32_t ipv4() const;
    // IPv4: the first 4 bytes in network order, the rest 0. IPv6: all 16.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    // An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d) as the IPv4 address; any other
    // as it is. A dual-stack listener sees IPv4 peers in the carried form: whatever judges a peer
    // by its address (allow lists, limits, loopback) must look at it through this.
    IpAddress unmapped() const;
    // 127.0.0.0/8 or ::1, also when carried.
    bool is_loopback() const;
    // 0.0.0.0 or ::, also when carried.
    bool is_unspecified() const;
    // True when the first `prefix_bits` bits equal those of `network` of the same family.
    bool within(const IpAddress& network, unsigned prefix_bits) const;
    // The network of the first `prefix_bits` bits that holds this address: the bits past them
    // zeroed, the family kept. Bits past the family's own are taken as all of them.
    IpAddress network_of(unsigned prefix_bits) const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    IpFamily family_ = IpFamily::ipv4;
    std::array<std::uint8_t, 16> bytes_{};
};

// The address that a peer's attempts are counted against: an IPv4 address as it is (carried ones
// unmapped), an IPv6 one by its /64 network. A single IPv6 subscriber is handed a whole /64, so
// counting each address apart would let one guesser start afresh with every new address.
IpAddress address_group(const IpAddress& address);

// A numeric address: IPv4 in any form that parse_ipv4_address reads, or IPv6 in the text forms
// of RFC 4291 (groups, one "::", a dotted IPv4 tail). No brackets, no zone id, no white space.
bool parse_ip_address(std::string_view text, IpAddress& address);
// "127.0.0.1", or IPv6 in the canonical form of RFC 5952: lower case, the longest run of zero
// groups shortened to "::", a carried IPv4 address dotted ("::ffff:127.0.0.1").
std::string format_ip_address(const IpAddress& address);
// "127.0.0.1:2034" or "[::1]:2034": the forms that a host:port text reads back.
std::string format_ip_endpoint(const IpAddress& address, std::uint16_t port);

// "ADDRESS/BITS" or a bare ADDRESS (all its bits); BITS up to 32 or 128 by the family.
bool parse_ip_prefix(std::string_view text, IpAddress& network, unsigned& prefix_bits);

// A network as an allow list names it. Peers are judged by their unmapped address, so a network
// of carried IPv4 addresses (::ffff:10.0.0.0/104) is kept as that IPv4 network (10.0.0.0/8).
struct IpNetwork {
    IpAddress address;
    unsigned prefix_bits = 0;

    // Whether `peer`, unmapped, lies in this network.
    bool contains(const IpAddress& peer) const;
};

// What parse_ip_prefix reads, a network of carried IPv4 addresses turned into the IPv4 one; false
// also for a prefix that reaches past the carried addresses (::ffff:0:0/95), which would match
// IPv4 and IPv6 peers at once.
bool parse_ip_network(std::string_view text, IpNetwork& network);

}  // namespace varnel::platform

template <>
struct std::hash<varnel::platform::IpAddress> {
    std::size_t operator()(const varnel::platform::IpAddress& address) const noexcept;
};
