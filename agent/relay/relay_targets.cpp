// Matching a client's target against the relay's allow list.
#include "agent/relay/relay_targets.h"

#include <algorithm>
#include <charconv>

namespace varnel::agent {

namespace {

// This machine itself, whichever way it is written.
bool is_local_target(const platform::IpAddress& address) {
    return address.is_loopback() || address.is_unspecified();
}

// A network that holds nothing but loopback (127.0.0.0/8 and narrower, ::1/128) names this
// machine as plainly as its address does; a wider one (0.0.0.0/0, ::/0) is a wildcard.
bool network_is_local(const RelayTarget& target) {
    const platform::IpNetwork& network = target.network;
    if (!network.address.is_ipv6()) return network.prefix_bits >= 8 && network.address.is_loopback();
    return network.prefix_bits == 128 && is_local_target(network.address);
}

// Catches a client that writes a listed address differently or gives a name that resolves to it.
// An entry whose host is a name fails to parse and gives false here. The caller passes `address`
// already unmapped, so both sides are compared in the same form.
bool names_by_address(const RelayTarget& target, const platform::IpAddress& address) {
    platform::IpAddress listed;
    return platform::parse_ip_address(target.host, listed) && listed.unmapped() == address;
}

bool matches_network(const RelayTarget& target, const platform::IpAddress& address) {
    if (!target.network.contains(address)) return false;
    return !is_local_target(address) || network_is_local(target);
}

}  // namespace

std::string relay_host_text(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Splits at the last colon because an IPv6 host has colons of its own: "[::1]:2034" gives host
// "::1" and port 2034. Once the host has passed the bracket check `target` is overwritten, so
// after a false result its contents must not be used.
bool parse_relay_target(const std::string& text, RelayTarget& target) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = relay_host_text(std::string_view(text).substr(0, colon));
    const std::string port = text.substr(colon + 1);
    // Only one matching outer pair of brackets was stripped, so "[::1" or "[[::1]]" still holds
    // one here and is refused, as is "[]", which became empty.
    if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
    target = RelayTarget{};
    if (host.find('/') != std::string::npos) {
        if (!platform::parse_ip_network(host, target.network)) return false;
        target.by_prefix = true;
    }
    target.host = host == "*" ? "" : host;
    if (port == "*") {
        target.port = 0;
        return true;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number, so "2034x" fails. Zero is refused because a stored port of
    // 0 means any port, which has to be asked for as "*".
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    target.port = static_cast<std::uint16_t>(value);
    return true;
}

bool relay_target_allowed(const std::vector<RelayTarget>& allowed, const std::string& host,
                          const platform::IpAddress& address, std::uint16_t port) {
    const std::string asked = relay_host_text(host);
    const platform::IpAddress plain = address.unmapped();
    return std::ranges::any_of(allowed, [&](const RelayTarget& target) {
        if (target.port != 0 && target.port != port) return false;
        if (target.by_prefix) return matches_network(target, plain);
        if (target.host.empty()) return target.reaches_loopback || !is_local_target(plain);
        return target.host == asked || names_by_address(target, plain);
    });
}

// Network and address entries let any name through at their port, since whether it resolves to a
// match is not known yet. A true result permits the lookup, not the connection:
// relay_target_allowed() still has to judge the address.
bool relay_may_resolve(const std::vector<RelayTarget>& allowed, const std::string& host, std::uint16_t port) {
    const std::string asked = relay_host_text(host);
    return std::ranges::any_of(allowed, [&](const RelayTarget& target) {
        if (target.port != 0 && target.port != port) return false;
        platform::IpAddress listed;
        return target.host.empty() || target.by_prefix || target.host == asked ||
               platform::parse_ip_address(target.host, listed);
    });
}

}  // namespace varnel::agent
