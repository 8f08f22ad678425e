// The keys the client keeps for itself: switching, activating and syncing screens, the pop-ups.
#include "session/hot_keys.h"

#include <mutex>

#include "protocol/session.h"
#include "session/loop_state.h"
#include "session/outgoing.h"
#include "session/popups.h"
#include "session/screen_list.h"

namespace varnel::session {
namespace {

bool sync_mode_on() { return loop_state().sync_mode.load() == 1; }

void activate_screen() {
    if (const auto watched = current_screen_id()) outgoing().screen_activate(*watched);
}

// Steps through the list by index, wrapping at either end. Stepping by index rather than by a
// fresh look-up of the id keeps two entries that share an id from trapping the walk on the
// first of them.
void step_screen(int step) {
    ScreenList& list = screen_list();
    std::lock_guard lock(list.screen_lock);
    if (list.current == NO_SCREEN || list.entries.empty()) return;
    const int count = static_cast<int>(list.entries.size());
    select_screen((list.current + step + count) % count);
    if (sync_mode_on()) activate_screen();
}

// Both ways the server is told which screen is watched, so that it can follow or stop following.
void toggle_sync_mode() {
    std::atomic<int>& sync_mode = loop_state().sync_mode;
    sync_mode.store(sync_mode.load() == 0 ? 1 : 0);
    const auto watched = current_screen_id();
    if (!watched) return;
    outgoing().screen_activate(*watched);
    std::lock_guard lock(screen_list().screen_lock);
    select_screen(screen_list().current);
}

constexpr int PREVIOUS = -1;
constexpr int NEXT = 1;

}  // namespace

bool is_hot_key(int number) { return number >= HOTKEY_SCREEN_MENU && number <= HOTKEY_TOGGLE_SYNC; }

int run_hot_key(int number) {
    switch (number) {
    case HOTKEY_SCREEN_MENU: open_screen_menu(); return 1;
    case HOTKEY_EXIT: open_exit_dialog(); return 1;
    case HOTKEY_PREVIOUS: step_screen(PREVIOUS); return 1;
    case HOTKEY_NEXT: step_screen(NEXT); return 1;
    case HOTKEY_ACTIVATE: activate_screen(); return 1;
    case HOTKEY_TOGGLE_SYNC: toggle_sync_mode(); return 1;
    default: return 0;
    }
}

}  // namespace varnel::session
