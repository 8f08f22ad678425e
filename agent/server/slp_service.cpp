// Deciding whether and how to answer a Service Request.
#include "agent/server/slp_service.h"

#include <string_view>

#include "agent/common/agent_log.h"
#include "platform/slp/slp_message.h"
#include "platform/slp/slp_text.h"
#include "protocol/wire.h"

namespace varnel::agent {

namespace {

constexpr std::uint16_t SCOPE_NOT_SUPPORTED = 4;
constexpr std::size_t REPLY_MAX_BYTES = 1400;  // one datagram on any usual link
constexpr std::string_view OUR_SCOPE = "DEFAULT";

}  // namespace

// Attribute requests are compared with this exact text, so a change of its form changes which of
// them match.
std::string slp_service_url(std::uint32_t address, std::uint16_t port, const std::string& name) {
    return std::string(protocol::SLP_SERVICE_TYPE) + "://" + endpoint_text(address, port) + ";" + name;
}

// An empty result means that nothing is to be sent.
std::vector<std::uint8_t> answer_service_request(std::span<const std::uint8_t> datagram,
                                                 const SlpAnnouncement& announcement,
                                                 bool sent_to_group) {
    using platform::equal_ignoring_case, platform::list_contains, platform::trim_blanks;
    const auto request = platform::slp_parse_request(datagram);
    if (!request) return {};
    // Either sign is enough: a request that came in on the unicast socket still counts as
    // multicast when its flag says so.
    const bool multicast = sent_to_group || (request->flags & platform::SLP_FLAG_MULTICAST) != 0;
    // A requester that repeats its multicast lists those it has heard from; an agent on that list
    // stays silent.
    if (list_contains(request->previous_responders, announcement.own_address)) return {};

    platform::SlpReplyToSend reply;
    reply.xid = request->xid;
    reply.language = request->language;
    // An empty scope list means the default scope.
    const bool our_scope = trim_blanks(request->scopes).empty() || list_contains(request->scopes, OUR_SCOPE);
    // The service has no attributes, so no predicate can hold for it.
    const bool matches = equal_ignoring_case(trim_blanks(request->service_type), protocol::SLP_SERVICE_TYPE) &&
                         trim_blanks(request->predicate).empty();
    // The scope is judged first: a request for our type in a foreign scope gets the error and no
    // URL. In our scope, a request for another type leaves both the error code and the URL list
    // untouched.
    if (!our_scope) reply.error_code = SCOPE_NOT_SUPPORTED;
    else if (matches) reply.urls.push_back(announcement.url);
    // A multicast request is answered only with a URL, so neither a scope error nor an empty list
    // goes out. A unicast requester gets both, since it waits for this agent alone.
    if (multicast && reply.urls.empty()) return {};
    return platform::slp_build_reply(reply, REPLY_MAX_BYTES);
}

std::vector<std::uint8_t> answer_attribute_request(std::span<const std::uint8_t> datagram,
                                                   const SlpAnnouncement& announcement,
                                                   bool sent_to_group) {
    using platform::equal_ignoring_case, platform::list_contains, platform::trim_blanks;
    const auto request = platform::slp_parse_attribute_request(datagram);
    if (!request) return {};
    const bool multicast = sent_to_group || (request->flags & platform::SLP_FLAG_MULTICAST) != 0;
    if (list_contains(request->previous_responders, announcement.own_address)) return {};
    const bool our_scope = trim_blanks(request->scopes).empty() || list_contains(request->scopes, OUR_SCOPE);
    const std::string_view url = trim_blanks(request->url);
    // The full URL must match in case as well, while the bare service type may differ in it.
    const bool ours = url == announcement.url || equal_ignoring_case(url, protocol::SLP_SERVICE_TYPE);
    if (multicast && (!ours || !our_scope)) return {};
    // For unicast, a foreign scope gives error 4 and no attributes; an unknown URL in our scope
    // gives error 0 and, again, no attributes.
    const std::uint16_t error = our_scope ? 0 : SCOPE_NOT_SUPPORTED;
    return platform::slp_build_attribute_reply(request->xid, request->language, error,
                                               ours && our_scope ? announcement.attributes : "", REPLY_MAX_BYTES);
}

}  // namespace varnel::agent
