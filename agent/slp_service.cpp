// Deciding whether and how to answer a Service Request.
#include "agent/slp_service.h"

#include <cctype>
#include <string_view>

#include "agent/agent_log.h"
#include "platform/slp_message.h"

namespace varnel::agent {

namespace {

constexpr std::uint16_t SCOPE_NOT_SUPPORTED = 4;
constexpr std::size_t REPLY_MAX_BYTES = 1400;  // one datagram on any usual link
constexpr std::string_view OUR_SCOPE = "DEFAULT";

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// True when any item of the comma-separated list equals text, ignoring case and blanks.
bool list_holds(std::string_view list, std::string_view text) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (same_text(trim(list.substr(0, comma)), text)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string slp_service_url(std::uint32_t address, std::uint16_t port, const std::string& name) {
    return std::string(SLP_SERVICE_TYPE) + "://" + endpoint_text(address, port) + ";" + name;
}

std::vector<std::uint8_t> answer_service_request(std::span<const std::uint8_t> datagram,
                                                 const SlpAnnouncement& announcement) {
    const auto request = platform::slp_parse_request(datagram);
    if (!request) return {};
    const bool multicast = (request->flags & platform::SLP_FLAG_MULTICAST) != 0;
    if (list_holds(request->previous_responders, announcement.own_address)) return {};

    platform::SlpReplyToSend reply;
    reply.xid = request->xid;
    reply.language = request->language;
    // An empty scope list means the default scope.
    const bool our_scope = trim(request->scopes).empty() || list_holds(request->scopes, OUR_SCOPE);
    // The service has no attributes, so no predicate can hold for it.
    const bool matches = same_text(trim(request->service_type), SLP_SERVICE_TYPE) &&
                         trim(request->predicate).empty();
    if (!our_scope) reply.error_code = SCOPE_NOT_SUPPORTED;
    else if (matches) reply.urls.push_back(announcement.url);
    if (multicast && reply.urls.empty()) return {};
    return platform::slp_build_reply(reply, REPLY_MAX_BYTES);
}

}  // namespace varnel::agent
