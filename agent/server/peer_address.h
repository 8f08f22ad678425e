// A client's address as the agent judges it: IPv4 or IPv6 in one form, so the throttle, the caps
// and the log treat an address learnt from a relay's header like one taken from the socket.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::agent {

class PeerAddress {
public:
    PeerAddress() = default;
    // Host order.
    static PeerAddress ipv4(std::uint32_t address);
    static PeerAddress ipv6(const std::array<std::uint8_t, 16>& bytes);

    bool is_ipv4() const;
    // Host order; meaningful only for IPv4.
    std::uint32_t ipv4_value() const;
    bool is_loopback() const;
    // The network it is counted in besides itself: /24 for IPv4, /64 for IPv6, so one holder of
    // a block cannot pass for many guessers.
    PeerAddress network() const;
    // "192.0.2.7", "2001:db8::1".
    std::string text() const;
    // Its network as "192.0.2.0/24", "2001:db8::/64".
    std::string network_text() const;
    // `prefix` leading bits equal (prefix counted in the IPv6 form for IPv6, in the IPv4 form for IPv4).
    bool same_prefix(const PeerAddress& other, int prefix) const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool operator==(const PeerAddress&) const = default;

private:
    // IPv4 as ::ffff:a.b.c.d.
    std::array<std::uint8_t, 16> bytes_{};
};

struct PeerAddressHash {
    std::size_t operator()(const PeerAddress& address) const;
};

// An address or a network, as an operator writes it: "192.0.2.7", "192.0.2.0/24", "2001:db8::/48".
class AddressRange {
public:
    static std::optional<AddressRange> parse(std::string_view text);
    bool contains(const PeerAddress& address) const;

private:
    PeerAddress base_;
    int prefix_ = 0;  // in the family's own bits
};

// "192.0.2.7:40312", "[2001:db8::1]:40312".
std::string endpoint_text(const PeerAddress& address, std::uint16_t port);

}  // namespace varnel::agent
