// The keys the client keeps for itself: switching, activating and syncing screens, the pop-ups.
#pragma once

namespace varnel::session {

enum HotKey : int {
    HOTKEY_SCREEN_MENU = 1,  // Alt-F1; keypad * with NumLock off
    HOTKEY_EXIT = 2,         // Alt-F2; keypad / with NumLock off
    HOTKEY_PREVIOUS = 3,     // Alt-F3; keypad - with NumLock off
    HOTKEY_NEXT = 4,         // Alt-F4; keypad + with NumLock off
    HOTKEY_ACTIVATE = 5,     // Alt-F5; keypad Enter with NumLock off
    HOTKEY_TOGGLE_SYNC = 6,  // Alt-F6
};

bool is_hot_key(int number);

// Carries out action `number` and returns 1; any other number does nothing and returns 0.
// The menu and the exit dialog block until their pop-up has closed. Main thread, in a session.
int run_hot_key(int number);

}  // namespace varnel::session
