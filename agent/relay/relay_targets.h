// The relay's allow list: which targets a client may name, and the rule that keeps a relay open
// to the network from reaching its own machine's loopback services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace varnel::agent {

// One permitted target. An empty host allows any host, but this machine's loopback and the
// unspecified address only when `reaches_loopback` says so; port 0 allows any port. With
// `by_prefix`, the host is a network ("10.0.0.0/8", "fd00::/8") and every address in it matches;
// it reaches loopback only when the whole network is loopback.
struct RelayTarget {
    std::string host;
    std::uint16_t port = 0;
    bool reaches_loopback = false;
    bool by_prefix = false;
    platform::IpNetwork network;  // with by_prefix
};

// True when a target named `host` (as the client wrote it, brackets or none) at `address`
// (resolved) and `port` matches an entry: by the text as given, by address, by network, or by a
// wildcard. An address that carries an IPv4 one (::ffff:127.0.0.1) is judged as that IPv4
// address, so it cannot slip past the loopback rule.
bool relay_target_allowed(const std::vector<RelayTarget>& allowed, const std::string& host,
                          const platform::IpAddress& address, std::uint16_t port);

// True when some entry could match `host` at `port` once resolved: only then is a name looked
// up, so clients cannot make the relay resolve names of their choosing.
bool relay_may_resolve(const std::vector<RelayTarget>& allowed, const std::string& host, std::uint16_t port);

// Parses "HOST:PORT" where either part may be "*"; HOST may be an address, an IPv6 address in
// brackets ("[::1]:2034"), or a network ("10.0.0.0/8:*", "[fd00::/8]:2034"). False when
// malformed.
bool parse_relay_target(const std::string& text, RelayTarget& target);

// A host text as a client may send it, without the brackets of "[::1]".
std::string relay_host_text(std::string_view host);

}  // namespace varnel::agent
