// SLPv2 user agent: finds the URLs announced for a service type, by unicast to the configured
// Directory Agents or by multicast convergence (RFC 2608 sections 6.3, 8.1).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The attribute lists announced for the URLs, e.g. "(tls=1)", one slot per URL: none when
// nobody answered for it, empty for an answer with an error code or no attributes. Every
// Directory Agent is asked about every URL at once, and one wait (the first unicast timeout)
// ends when each URL has a list that is not empty or an answer from every agent, since an agent
// that does not hold a URL answers with an empty list. URLs that no agent answered then go to
// the multicast group, where the configuration allows it, for one more such wait (the first
// multicast timeout). So servers that do not answer Attribute Requests cost at most two short
// waits in all, however many they are; the caller bounds how many URLs it asks about. A
// signalled stop ends the waiting at once, with what came until then.
std::vector<std::optional<std::string>> slp_find_attributes(const SlpConfig& config, std::span<const std::string> urls,
                                                           Waitable* stop);

}  // namespace varnel::platform
