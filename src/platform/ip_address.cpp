// IPv6 text is read and written here rather than by the system: the two systems' readers differ
// in what they let through, and one table of cases holds for both.
#include "platform/ip_address.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace varnel::platform {
namespace {

// Turns address text into a family and 16 bytes and back, and answers questions about prefixes on
// those bytes. Text with a colon goes through the IPv6 reader here, other text through
// parse_ipv4_address. IPv4 addresses can also arrive carried inside IPv6 ones, so the checks that
// judge a peer call unmapped first and then compare family and bytes. Networks read for allow
// lists are brought to the same unmapped form, which is what lets the two sides meet.
constexpr std::size_t GROUPS = 8;
constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One to four hex digits.
std::optional<std::uint16_t> parse_group(std::string_view text) {
    // Four digits at most keep the value within 16 bits; "0001" is read, "00001" is refused.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// The dotted tail of an IPv6 text is strictly four decimal bytes, unlike inet_aton's forms.
bool parse_dotted_quad(std::string_view text, std::uint32_t& address) {
    address = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        const std::string_view digits = part < 3 ? text.substr(0, dot) : text;
        if (part < 3 && dot == std::string_view::npos) return false;
        // A leading zero is refused because inet_aton would read "010" as octal 8. Three digits at
        // most also rule out overflow below.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The last part takes all the text that is left, so in "1.2.3.4.5" it is "4.5"; from_chars
        // stops at the dot and the end check refuses it.
        if (error != std::errc() || end != digits.data() + digits.size() || value > 255) return false;
        address = address << 8 | value;
        if (part < 3) text.remove_prefix(dot + 1);
    }
    return true;
}

// Groups separated by single colons, the last of them possibly a dotted IPv4 address.
bool parse_groups(std::string_view text, std::vector<std::uint16_t>& groups, bool tail_may_be_dotted) {
    // Either side of "::" may be empty, as the head of "::1" is. An entirely empty text is refused
    // by the caller, which then counts no groups.
    if (text.empty()) return true;
    for (;;) {
        const std::size_t colon = text.find(':');
        const std::string_view field = text.substr(0, colon);
        if (colon == std::string_view::npos && tail_may_be_dotted && field.find('.') != std::string_view::npos) {
            std::uint32_t dotted = 0;
            if (!parse_dotted_quad(field, dotted)) return false;
            groups.push_back(static_cast<std::uint16_t>(dotted >> 16));
            groups.push_back(static_cast<std::uint16_t>(dotted & 0xFFFF));
            return true;
        }
        const auto group = parse_group(field);
        if (!group) return false;
        groups.push_back(*group);
        if (colon == std::string_view::npos) return true;
        // After a trailing colon nothing is left, and parse_group refuses the empty field on the
        // next pass.
        text.remove_prefix(colon + 1);
    }
}

bool parse_ipv6_address(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(text, head, true) || head.size() != GROUPS) return false;
    } else {
        // Searching from gap + 1 rather than gap + 2 also catches the overlapping pair in ":::".
        if (text.find("::", gap + 1) != std::string_view::npos) return false;
        if (!parse_groups(text.substr(0, gap), head, false) || !parse_groups(text.substr(gap + 2), tail, true)) {
            return false;
        }
        // "::" stands for at least one zero group.
        if (head.size() + tail.size() >= GROUPS) return false;
    }
    std::array<std::uint16_t, GROUPS> groups{};
    std::ranges::copy(head, groups.begin());
    // The head fills from the front and the tail from the back, leaving the gap zero:
    // "2001:db8::1:2" sets groups 0, 1, 6 and 7.
    std::ranges::copy(tail, groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
    for (std::size_t i = 0; i < GROUPS; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return true;
}

bool carries_ipv4(const std::array<std::uint8_t, 16>& bytes) {
    return std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), bytes.begin());
}

std::string format_ipv6_address(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, GROUPS> groups{};
    for (std::size_t i = 0; i < GROUPS; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // The longest run of two or more zero groups, the first of equals.
    std::size_t best_start = GROUPS;
    // Starting at 1 keeps a lone zero group written as "0", and the strict comparison below keeps
    // the first of two equal runs.
    std::size_t best_length = 1;
    for (std::size_t start = 0; start < GROUPS;) {
        std::size_t end = start;
        while (end < GROUPS && groups[end] == 0) ++end;
        if (end - start > best_length) {
            best_start = start;
            best_length = end - start;
        }
        start = end == start ? start + 1 : end;
    }
    const bool mapped = carries_ipv4(bytes);
    const std::size_t hex_groups = mapped ? 6 : GROUPS;
    std::string text;
    char digits[8];
    for (std::size_t i = 0; i < hex_groups; ++i) {
        if (i == best_start) {
            text += "::";
            // The loop's own increment skips the last group of the run: a run of 3 from group 4
            // adds 2 here and resumes at 7.
            i += best_length - 1;
            continue;
        }
        // "::" already ends in the separator, so the group after it gets no further colon.
        if (!text.empty() && !text.ends_with(':')) text += ':';
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, groups[i], 16);
        text.append(digits, end);
    }
    if (mapped) {
        const std::uint32_t carried = static_cast<std::uint32_t>(bytes[12]) << 24 | bytes[13] << 16 | bytes[14] << 8 | bytes[15];
        text += ':' + format_ipv4_address(carried);
    }
    return text;
}

}  // namespace

IpAddress::IpAddress(std::uint32_t ipv4) {
    bytes_[0] = static_cast<std::uint8_t>(ipv4 >> 24);
    bytes_[1] = static_cast<std::uint8_t>(ipv4 >> 16);
    bytes_[2] = static_cast<std::uint8_t>(ipv4 >> 8);
    bytes_[3] = static_cast<std::uint8_t>(ipv4);
}

IpAddress IpAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddress address;
    address.family_ = IpFamily::ipv6;
    address.bytes_ = bytes;
    return address;
}

std::uint32_t IpAddress::ipv4() const {
    if (is_ipv6()) return 0;
    return static_cast<std::uint32_t>(bytes_[0]) << 24 | bytes_[1] << 16 | bytes_[2] << 8 | bytes_[3];
}

IpAddress IpAddress::unmapped() const {
    if (!is_ipv6() || !carries_ipv4(bytes_)) return *this;
    return IpAddress(static_cast<std::uint32_t>(bytes_[12]) << 24 | bytes_[13] << 16 | bytes_[14] << 8 | bytes_[15]);
}

bool IpAddress::is_loopback() const {
    const IpAddress plain = unmapped();
    if (!plain.is_ipv6()) return plain.bytes_[0] == 127;
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return plain.bytes_ == loopback;
}

bool IpAddress::is_unspecified() const {
    const IpAddress plain = unmapped();
    // Equality includes the family, so the IPv4 and IPv6 zero addresses need a comparison each.
    return plain == IpAddress() || plain == ipv6({});
}

bool IpAddress::within(const IpAddress& network, unsigned prefix_bits) const {
    // Nothing is unmapped here: a carried IPv4 address never matches an IPv4 network unless the
    // caller unmaps it first.
    if (family_ != network.family_) return false;
    const unsigned total = is_ipv6() ? 128 : 32;
    prefix_bits = std::min(prefix_bits, total);
    const unsigned whole = prefix_bits / 8;
    if (!std::equal(bytes_.begin(), bytes_.begin() + whole, network.bytes_.begin())) return false;
    const unsigned rest = prefix_bits % 8;
    // Besides saving work, this return keeps a full IPv6 prefix from reading bytes_[16], one past
    // the end.
    if (rest == 0) return true;
    // For a /20, two whole bytes are compared above and the mask 0xF0 keeps the upper 4 bits of
    // the third.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (bytes_[whole] & mask) == (network.bytes_[whole] & mask);
}

IpAddress IpAddress::network_of(unsigned prefix_bits) const {
    const unsigned total = is_ipv6() ? 128 : 32;
    IpAddress network = *this;
    // The first step clears part of a byte, and later ones start on byte boundaries and clear
    // whole bytes. For an IPv4 /20, bit 20 masks byte 2 with 0xF0, then bit 24 zeroes byte 3.
    for (unsigned bit = std::min(prefix_bits, total); bit < total; bit += 8 - bit % 8) {
        network.bytes_[bit / 8] &= static_cast<std::uint8_t>(0xFF00 >> (bit % 8));
    }
    return network;
}

IpAddress address_group(const IpAddress& address) {
    const IpAddress plain = address.unmapped();
    return plain.is_ipv6() ? plain.network_of(64) : plain;
}

bool parse_ip_address(std::string_view text, IpAddress& address) {
    if (text.find(':') == std::string_view::npos) {
        std::uint32_t ipv4 = 0;
        if (!parse_ipv4_address(text, ipv4)) return false;
        address = IpAddress(ipv4);
        return true;
    }
    std::array<std::uint8_t, 16> bytes{};
    if (!parse_ipv6_address(text, bytes)) return false;
    address = IpAddress::ipv6(bytes);
    return true;
}

std::string format_ip_address(const IpAddress& address) {
    return address.is_ipv6() ? format_ipv6_address(address.bytes()) : format_ipv4_address(address.ipv4());
}

std::string format_ip_endpoint(const IpAddress& address, std::uint16_t port) {
    const std::string host = format_ip_address(address);
    // Without brackets the port could not be told from a last IPv6 group.
    return (address.is_ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_ip_prefix(std::string_view text, IpAddress& network, unsigned& prefix_bits) {
    const std::size_t slash = text.find('/');
    // With no slash, substr takes the whole text. `network` is already overwritten if the bits
    // after the slash are then refused.
    if (!parse_ip_address(text.substr(0, slash), network)) return false;
    const unsigned total = network.is_ipv6() ? 128 : 32;
    if (slash == std::string_view::npos) {
        prefix_bits = total;
        return true;
    }
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix_bits);
    // The end check refuses trailing characters such as "/24x"; a sign is refused too, since
    // from_chars reads none for an unsigned value.
    return !bits.empty() && error == std::errc() && end == bits.data() + bits.size() && prefix_bits <= total;
}

bool IpNetwork::contains(const IpAddress& peer) const { return peer.unmapped().within(address, prefix_bits); }

bool parse_ip_network(std::string_view text, IpNetwork& network) {
    if (!parse_ip_prefix(text, network.address, network.prefix_bits)) return false;
    // True only for a carried IPv4 address, the one kind of IPv6 address that unmapped turns into
    // another family.
    if (network.address.is_ipv6() && !network.address.unmapped().is_ipv6()) {
        constexpr unsigned CARRIED_BITS = 96;
        if (network.prefix_bits < CARRIED_BITS) return false;
        network.address = network.address.unmapped();
        // The 96 bits of the carrying prefix go: /104 becomes /8, and /96 becomes /0, which
        // matches every IPv4 peer.
        network.prefix_bits -= CARRIED_BITS;
    }
    return true;
}

}  // namespace varnel::platform

std::size_t std::hash<varnel::platform::IpAddress>::operator()(const varnel::platform::IpAddress& address) const noexcept {
    // The seed sets the families apart, so an IPv4 address and an IPv6 one with the same 16 bytes,
    // unequal by operator==, do not start from the same value.
    std::size_t value = address.is_ipv6() ? 0x9E3779B97F4A7C15u : 0;
    for (const std::uint8_t byte : address.bytes()) value = value * 131 + byte;
    return value;
}
