// Windows-style console input records: what the key decoder produces and the program reads.
#pragma once

#include <cstdint>

namespace varnel::platform {

// Control-key state bits, with their Windows values.
enum : std::uint32_t {
    RIGHT_ALT_PRESSED = 0x0001,
    LEFT_ALT_PRESSED = 0x0002,
    RIGHT_CTRL_PRESSED = 0x0004,
    LEFT_CTRL_PRESSED = 0x0008,
    SHIFT_PRESSED = 0x0010,
    NUMLOCK_ON = 0x0020,
    SCROLLLOCK_ON = 0x0040,
    CAPSLOCK_ON = 0x0080,
    ENHANCED_KEY = 0x0100,
};

// Windows virtual-key codes used by the program and the decoder.
enum : std::uint16_t {
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_CLEAR = 0x0C,
    VK_RETURN = 0x0D,
    VK_SHIFT = 0x10,
    VK_CONTROL = 0x11,
    VK_MENU = 0x12,
    VK_PAUSE = 0x13,
    VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20,
    VK_PRIOR = 0x21,
    VK_NEXT = 0x22,
    VK_END = 0x23,
    VK_HOME = 0x24,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_INSERT = 0x2D,
    VK_DELETE = 0x2E,
    // '0'..'9' are 0x30..0x39 and 'A'..'Z' are 0x41..0x5A, as in ASCII.
    VK_NUMPAD0 = 0x60,
    VK_NUMPAD9 = 0x69,
    VK_MULTIPLY = 0x6A,
    VK_ADD = 0x6B,
    VK_SEPARATOR = 0x6C,
    VK_SUBTRACT = 0x6D,
    VK_DECIMAL = 0x6E,
    VK_DIVIDE = 0x6F,
    VK_F1 = 0x70,
    VK_F5 = 0x74,
    VK_F10 = 0x79,
    VK_F11 = 0x7A,
    VK_F12 = 0x7B,
    VK_NUMLOCK = 0x90,
    VK_OEM_1 = 0xBA,        // ;:
    VK_OEM_PLUS = 0xBB,     // =+
    VK_OEM_COMMA = 0xBC,    // ,<
    VK_OEM_MINUS = 0xBD,    // -_
    VK_OEM_PERIOD = 0xBE,   // .>
    VK_OEM_2 = 0xBF,        // /?
    VK_OEM_3 = 0xC0,        // `~
    VK_OEM_4 = 0xDB,        // [{
    VK_OEM_5 = 0xDC,        // \|
    VK_OEM_6 = 0xDD,        // ]}
    VK_OEM_7 = 0xDE,        // '"
};

struct KeyEvent {
    bool key_down = true;
    std::uint16_t repeat_count = 1;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;  // as reported; the program does not use it
    std::uint8_t ascii_char = 0;  // the character byte in the console's code page, 0 for none
    std::uint32_t control_state = 0;

    bool operator==(const KeyEvent&) const = default;
};

enum class InputKind : std::uint8_t {
    key,
    window_resized,  // the terminal changed size; readers drop it like any non-key record
    other,
};

struct InputRecord {
    InputKind kind = InputKind::other;
    KeyEvent key{};

    bool operator==(const InputRecord&) const = default;
    bool is_key_down() const { return kind == InputKind::key && key.key_down; }
};

inline InputRecord key_record(KeyEvent event) { return {InputKind::key, event}; }

}  // namespace varnel::platform
