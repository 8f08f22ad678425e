// Turning the console's key events into the PC keyboard codes the server expects.
#pragma once

#include <cstdint>

#include "platform/key_event.h"

namespace varnel::session {

// Character in the high byte, scan code in the low byte; goes on the wire high byte first.
using KeyCode = std::uint16_t;

inline constexpr KeyCode NO_KEY_CODE = 0;             // send the event's character, if any
inline constexpr KeyCode KEY_HANDLED_LOCALLY = 0x00FF;  // a hot key: never sent

// What a key means before anything is done about it: the code to send and the hot-key action
// it asks for (0 for none).
struct KeyTranslation {
    KeyCode code = NO_KEY_CODE;
    int hot_key = 0;
    bool operator==(const KeyTranslation&) const = default;
};

// Pure: looks only at the virtual-key code and the control-key state.
KeyTranslation classify_key(const platform::KeyEvent& event);

// classify_key, and runs the hot-key action it names. Returns NO_KEY_CODE, KEY_HANDLED_LOCALLY
// or a code to send. Main thread.
KeyCode translate_key(const platform::KeyEvent& event);

// The character in the high byte and 0 in the low byte; NO_KEY_CODE for the character 0.
KeyCode char_key_code(std::uint8_t character);

}  // namespace varnel::session
