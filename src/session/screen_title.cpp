// Composing the session title from the server's texts, made safe for a terminal.
#include "session/screen_title.h"

#include <algorithm>

#include "platform/terminal_safe_text.h"

namespace varnel::session {
namespace {

constexpr std::string_view SYNC_PREFIX = "(S) ";
constexpr std::string_view ACTIVE_SUFFIX = " (Active)";
constexpr std::string_view NOT_PRIVATE_SUFFIX = " - not private";
constexpr std::string_view RELAY_PRIVATE_SUFFIX = " - private to the relay";

}  // namespace

std::string compose_screen_title(const TitleParts& parts) {
    std::string title;
    if (parts.sync_mode) title += SYNC_PREFIX;
    // Both names come from the server, so each is cleaned before it joins the title; the fixed
    // texts around them need no cleaning.
    title += platform::terminal_safe_text(parts.server_name);
    title += ": ";
    title += platform::terminal_safe_text(parts.screen_name);

    // Long names give way first, so the suffix stays visible.
    std::string suffix(parts.active ? ACTIVE_SUFFIX : std::string_view{});
    // private_to_relay counts only when not_private is set; on its own it adds nothing.
    if (parts.not_private) suffix += parts.private_to_relay ? RELAY_PRIVATE_SUFFIX : NOT_PRIVATE_SUFFIX;
    const std::size_t most = parts.not_private ? STATUS_LINE_TITLE_MAX : TITLE_MAX;
    // The min matters because resize would pad a shorter title with null characters. The
    // subtraction is unsigned, so the limit must never be less than the suffix, at most 32
    // characters here.
    title.resize(std::min(title.size(), most - suffix.size()));
    title += suffix;
    return title;
}

std::string compose_stale_title(const TitleParts& parts) {
    constexpr std::string_view STALE = " - reconnected, screen not yet updated";
    std::string title = compose_screen_title(parts);
    // The notice is kept whole and the composed title is cut from its end, to at most TITLE_MAX
    // less the notice's 38 characters.
    title.resize(std::min(title.size(), TITLE_MAX - STALE.size()));
    return title + std::string(STALE);
}

std::string compose_outage_title(const TitleParts& parts, int seconds_to_next_attempt) {
    // Built before the cut because its length varies with the digits of the count. Zero or less
    // means the attempt is being made now.
    std::string outage = seconds_to_next_attempt > 0
                             ? " - link down, next attempt in " + std::to_string(seconds_to_next_attempt) + " s"
                             : std::string(" - link down, connecting");
    std::string title = compose_screen_title(parts);
    title.resize(std::min(title.size(), TITLE_MAX - outage.size()));
    return title + outage;
}

}  // namespace varnel::session
