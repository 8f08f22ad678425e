// The system's SLP configuration: the properties the user agent reads, with their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

// Where every SLP agent listens, and the group that multicast requests go to.
inline constexpr std::uint16_t SLP_PORT = 427;
inline constexpr std::string_view SLP_MULTICAST_GROUP = "239.255.255.253";

struct SlpAgentAddress {
    std::string host;  // name or dotted address, resolved when the lookup starts
    std::uint16_t port = SLP_PORT;
};

struct SlpConfig {
    std::vector<SlpAgentAddress> directory_agents;  // net.slp.DAAddresses
    std::string scopes = "DEFAULT";                 // net.slp.useScopes
    std::vector<int> multicast_timeouts_ms{500, 750, 1000};  // net.slp.multicastTimeouts
    int multicast_maximum_wait_ms = 2500;           // net.slp.multicastMaximumWait
    std::vector<int> unicast_timeouts_ms{500, 750, 1000};    // net.slp.unicastTimeouts
    int mtu = 1400;                                 // net.slp.MTU
    std::string locale = "en";                      // net.slp.locale
    int multicast_ttl = 255;                        // net.slp.multicastTTL
    // Whether the lookup goes to multicast when none of the Directory Agents answers
    // (varnel.slp.multicastFallback, ours). Off where multicast must not leave the machine, as
    // in tests, which talk to agents on the loopback interface only.
    bool multicast_fallback = true;
};

// Reads "name = value" lines; '#' or ';' at a line's start makes it a comment. Unknown names,
// and values that do not parse or lie outside their sane range, leave the default.
SlpConfig slp_parse_config(std::string_view text);

// The file named by OpenSLPConfig, else the system's own file; a file that cannot be read means
// the defaults.
SlpConfig slp_load_config();
std::string slp_config_path();
// Where the system keeps its SLP configuration: /etc/slp.conf on POSIX; on Windows, which has no
// such place, slp.conf in the program's own folder.
std::string slp_system_config_path();

}  // namespace varnel::platform
