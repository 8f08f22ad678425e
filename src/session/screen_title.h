// The console title during a session: server name, watched screen, sync mode and activity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::session {

// The most title characters the console is given.
inline constexpr std::size_t TITLE_MAX = 127;
// The most a title of a session not private end to end may take: the status line below the grid
// shows 79 of them, and its word on privacy must be among those.
inline constexpr std::size_t STATUS_LINE_TITLE_MAX = 79;

struct TitleParts {
    bool sync_mode = false;
    std::string_view server_name;  // empty when the server sent none
    std::string_view screen_name;
    bool active = false;  // the watched screen is the one the server calls active
    bool not_private = false;  // the session runs in the clear: anyone on the path reads it
    // Of a session not private end to end: its hop to the relay is, so only the segment from
    // the relay to the server is in the clear.
    bool private_to_relay = false;
};

// "(S) SRV: MAIN (Active)", with the sync prefix and the activity suffix only when they apply,
// and " - not private" after them for a session in the clear (" - private to the relay" when
// only its hop to the relay is private).
// The server's texts have their control bytes (C0, DEL and 0x80 to 0x9F) replaced, so they
// cannot reach a terminal as escape sequences, and are cut so that the whole title, suffix
// included, stays within TITLE_MAX characters (STATUS_LINE_TITLE_MAX when not private).
std::string compose_screen_title(const TitleParts& parts);

// The session's title while the link is down: "SRV: MAIN - link down, next attempt in 4 s", or
// "... - link down, connecting" while an attempt runs (seconds 0). Within TITLE_MAX as well;
// the server's texts give way first.
std::string compose_outage_title(const TitleParts& parts, int seconds_to_next_attempt);

// The title after a reconnect, until the server's first full image replaces the old screen:
// "SRV: MAIN - reconnected, screen not yet updated".
std::string compose_stale_title(const TitleParts& parts);

}  // namespace varnel::session
