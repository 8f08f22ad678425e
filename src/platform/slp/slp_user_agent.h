// SLPv2 user agent: finds the URLs announced for a service type, by unicast to the configured
// Directory Agents or by multicast convergence (RFC 2608 sections 6.3, 8.1).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/slp/slp_config.h"
#include "platform/wait.h"

namespace varnel::platform {

// Why a lookup ended.
enum class SlpLookupEnd {
    done,     // the agents answered or the convergence ended; the results are all there are
    stopped,  // the stop waitable was signalled
    failed,   // no socket, or the request does not fit the MTU
};

// Blocks the calling thread until the lookup ends; every URL entry is handed to on_url once, on
// the calling thread, exactly as the reply carried it. When stop is given (may be null), every
// wait also watches it, so a signalled stop ends the lookup at once. With Directory Agents
// configured they are asked in turn; only when none of them answers, and the configuration
// allows it, does the lookup go to multicast. An agent's reply cut to fit its datagram is asked
// for again over TCP. The total time is bounded by the configured timeouts, and 2 s more for
// each such TCP exchange.
SlpLookupEnd slp_find_services(const SlpConfig& config, std::string_view service_type,
                               Waitable* stop,
                               const std::function<void(const std::string& url)>& on_url);

// The attribute list announced for one URL, e.g. "(tls=1)": asks the Directory Agents in turn,
// else (when the configuration allows it) the multicast group, and takes the first answer. Each
// is asked once and waited for as long as the first unicast (or multicast) timeout, so a
// server that does not answer Attribute Requests costs one short wait, not a schedule. None when
// nobody answers or stop is signalled; an answer with an error code is an empty list.
std::optional<std::string> slp_find_attributes(const SlpConfig& config, std::string_view url, Waitable* stop);

}  // namespace varnel::platform
