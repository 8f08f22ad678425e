// Key events as a console hands them over, for the tests that type: they say
// `using namespace test::keys;`.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/key_event.h"

namespace varnel::test::keys {

// A key pressed: its virtual key, the character it gives in the console's code page (0 for
// none), the shift and lock state, and how many repetitions the one event stands for.
constexpr platform::KeyEvent key(std::uint16_t virtual_key, std::uint8_t character = 0,
                                 std::uint32_t state = 0, std::uint16_t repeat = 1) {
    return {.repeat_count = repeat,
            .virtual_key = virtual_key,
            .ascii_char = character,
            .control_state = state};
}

// A character that comes with no virtual key.
constexpr platform::KeyEvent typed(char c, std::uint16_t repeat = 1) {
    return key(0, static_cast<std::uint8_t>(c), 0, repeat);
}

// The same key let go.
constexpr platform::KeyEvent released(platform::KeyEvent event) {
    event.key_down = false;
    return event;
}

// F1 to F12 by their number.
constexpr platform::KeyEvent function_key(int number, std::uint32_t state = 0) {
    return key(static_cast<std::uint16_t>(platform::VK_F1 + number - 1), 0, state);
}

// typed() for each character of the text.
inline std::vector<platform::KeyEvent> text(std::string_view characters) {
    std::vector<platform::KeyEvent> keys;
    for (char c : characters) keys.push_back(typed(c));
    return keys;
}

inline constexpr platform::KeyEvent ENTER = key(platform::VK_RETURN, 13);
inline constexpr platform::KeyEvent ESCAPE = key(platform::VK_ESCAPE, 27);
inline constexpr platform::KeyEvent BACKSPACE = key(platform::VK_BACK, 8);

}  // namespace varnel::test::keys
