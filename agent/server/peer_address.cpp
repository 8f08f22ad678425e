// Addresses and networks of the agent's clients.
#include "agent/server/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace varnel::agent {

namespace {
// The first 12 bytes of every IPv4 address in its mapped form; MAPPED_BITS is the same length in
// bits.
constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr int MAPPED_BITS = 96;

// Compares whole bytes, then the top bits of the next one. An IPv4 /20 arrives as 116 bits: 14
// whole bytes and 4 bits under the mask 0xF0. `bits` must lie within 0 to 128.
bool leading_bits_equal(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
    const auto whole = static_cast<std::size_t>(bits / 8);
    if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
    const int rest = bits % 8;
    // Also keeps a full 128-bit comparison from reading index 16, past the end of the arrays.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}
}  // namespace

PeerAddress PeerAddress::ipv4(std::uint32_t address) {
    PeerAddress peer;
    std::ranges::copy(MAPPED_PREFIX, peer.bytes_.begin());
    // Highest byte first: 0xC0000207 becomes 192, 0, 2, 7 in bytes 12 to 15.
    for (int i = 0; i < 4; ++i) peer.bytes_[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    return peer;
}

// Bytes in the mapped form make the same value as ipv4() does, so they compare, hash and print as
// IPv4.
PeerAddress PeerAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) {
    PeerAddress peer;
    peer.bytes_ = bytes;
    return peer;
}

bool PeerAddress::is_ipv4() const { return std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), bytes_.begin()); }

std::uint32_t PeerAddress::ipv4_value() const {
    return static_cast<std::uint32_t>(bytes_[12]) << 24 | static_cast<std::uint32_t>(bytes_[13]) << 16 |
           static_cast<std::uint32_t>(bytes_[14]) << 8 | bytes_[15];
}

bool PeerAddress::is_loopback() const {
    if (is_ipv4()) return bytes_[12] == 127;
    static constexpr std::array<std::uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes_ == LOOPBACK;
}

PeerAddress PeerAddress::network() const {
    PeerAddress network = *this;
    // Counted in bytes: the 12 of the mapped prefix and 3 of the address make /24, and 8 make /64.
    // The prefix survives, so an IPv4 network is still IPv4. The result is an ordinary
    // PeerAddress, equal to the block's first address, so networks and addresses need separate
    // tables.
    const std::size_t keep = is_ipv4() ? 15 : 8;
    std::fill(network.bytes_.begin() + static_cast<std::ptrdiff_t>(keep), network.bytes_.end(), 0);
    return network;
}

std::string PeerAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (is_ipv4()) {
        ::inet_ntop(AF_INET, bytes_.data() + 12, buffer, sizeof buffer);
    } else {
        ::inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::string PeerAddress::network_text() const { return network().text() + (is_ipv4() ? "/24" : "/64"); }

bool PeerAddress::same_prefix(const PeerAddress& other, int prefix) const {
    // Without this check a prefix of 0 in an IPv6 range would match IPv4 addresses as well.
    if (is_ipv4() != other.is_ipv4()) return false;
    return leading_bits_equal(bytes_, other.bytes_, is_ipv4() ? MAPPED_BITS + prefix : prefix);
}

std::size_t PeerAddressHash::operator()(const PeerAddress& address) const {
    // FNV-1a: cheap, and the table's size is bounded whatever the spread.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::uint8_t byte : address.bytes()) hash = (hash ^ byte) * 1099511628211ULL;
    return static_cast<std::size_t>(hash);
}

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
    const auto slash = text.find('/');
    // inet_pton needs a terminated string, which a string_view does not promise. Without a slash,
    // substr takes the whole text.
    const std::string address(text.substr(0, slash));
    AddressRange range;
    int bits = 0;
    if (in_addr v4{}; ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        // inet_pton writes network order, and ipv4() expects host order.
        range.base_ = PeerAddress::ipv4(ntohl(v4.s_addr));
        bits = 32;
    } else if (in6_addr v6{}; ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::array<std::uint8_t, 16> bytes{};
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6), 16, bytes.begin());
        range.base_ = PeerAddress::ipv6(bytes);
        bits = 128;
    } else {
        return std::nullopt;
    }
    range.prefix_ = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int prefix = -1;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The whole rest must be one number within the family's width: "/", "/24x", "/-1" and
        // "/33" after an IPv4 address all fail.
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || prefix < 0 ||
            prefix > bits) {
            return std::nullopt;
        }
        range.prefix_ = prefix;
    }
    // ::ffff:a.b.c.d names an IPv4 address, and is matched as one.
    if (bits == 128 && range.base_.is_ipv4()) range.prefix_ = std::max(range.prefix_ - MAPPED_BITS, 0);
    return range;
}

bool AddressRange::contains(const PeerAddress& address) const { return base_.same_prefix(address, prefix_); }

std::string endpoint_text(const PeerAddress& address, std::uint16_t port) {
    const std::string host = address.text();
    // The brackets set the port apart from the colons within an IPv6 address.
    return (address.is_ipv4() ? host : "[" + host + "]") + ":" + std::to_string(port);
}

}  // namespace varnel::agent
