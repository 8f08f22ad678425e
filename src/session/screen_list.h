// The client's copy of the server's screens: which exist, which is watched, which is active.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.h"

namespace varnel::session {

inline constexpr int NO_SCREEN = -1;
inline constexpr std::uint32_t NO_ACTIVE_SCREEN = 0xFFFFFFFF;

struct ScreenEntry {
    std::uint32_t id = 0;             // exactly as the server sent it
    std::optional<std::string> name;  // none only in the placeholders of screen_list_create
};

// One for the program. `current` is NO_SCREEN or an index into `entries`, never anything else.
// `active_id` outlives sessions: it is the parameter of the last SCREEN_LIST ever received.
struct ScreenList {
    std::vector<ScreenEntry> entries;  // in the order of the server's last SCREEN_LIST
    int current = NO_SCREEN;
    std::uint32_t active_id = NO_ACTIVE_SCREEN;
    // Serialises changes of entries and current between the main thread and a pop-up thread.
    // Nothing else is locked while it is held.
    std::mutex screen_lock;
};

ScreenList& screen_list();

// Seven nameless placeholders and no current screen, for the first SCREEN_LIST to overwrite.
void screen_list_create();

// Applies a SCREEN_LIST (the message stays the caller's). Returns 0, or 1 with "Invalid data
// received" in the error slot when a record is cut short; the records read so far then keep
// their new values. A list whose parameter names no listed screen leaves no current screen.
// Caller holds screen_lock.
int screen_list_update(const protocol::Message& message);

// Ends the list with the session: waits for a pop-up thread the user did not close, then drops
// every entry. Main thread.
void screen_list_destroy();

// The watched entry (still owned by the list), or null when none is watched. Read under the
// same rules as `current` itself.
const ScreenEntry* current_screen();
// The watched entry's id, or none when none is watched.
std::optional<std::uint32_t> current_screen_id();

// The first entry with that id, or NO_SCREEN.
int screen_index_of(std::uint32_t screen_id);
// The name of the first entry with that id (still owned by the list), or null when there is no
// such entry or it has no name.
const std::string* screen_name_of(std::uint32_t screen_id);
// The first entry whose name equals the text byte for byte, or NO_SCREEN.
int screen_index_by_name(std::string_view name);

// Stops the current screen and starts the one at `index` (NO_SCREEN means the first). Does
// nothing when the index names no entry, an empty list included. Caller holds screen_lock.
void select_screen(int index);

}  // namespace varnel::session
