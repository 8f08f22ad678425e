// Building blocks of the key decoder: the Windows key events that characters, control bytes
// and the functional keys of the terminal protocols stand for, over the US keyboard table of
// us_keyboard.h. Used by key_decoder.cpp only.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/key_event.h"
#include "platform/us_keyboard.h"

namespace varnel::platform::key_decoding {

// Windows virtual keys that key_event.h does not name; only the decoder produces them.
constexpr std::uint16_t VK_CAPITAL = 0x14;
constexpr std::uint16_t VK_SNAPSHOT = 0x2C;
constexpr std::uint16_t VK_APPS = 0x5D;
constexpr std::uint16_t VK_F13 = 0x7C;  // F13 to F24 are 0x7C to 0x87
constexpr std::uint16_t VK_SCROLL = 0x91;

// A key-down event with repeat count 1 and no scan code.
KeyEvent make_key(std::uint16_t virtual_key, std::uint8_t ascii_char, std::uint32_t state = 0);

// The key of a printable ASCII character (0x20 to 0x7E) on a US keyboard: its virtual key,
// the character itself and SHIFT_PRESSED for shifted characters ('A', '!', '*', ...).
KeyEvent printable_key(std::uint8_t c);
// The key behind a C0 control byte or DEL as a terminal sends it: 0x00 Ctrl+Space,
// 0x08 and 0x7F Backspace, 0x09 Tab, 0x0A and 0x0D Enter, 0x1B Esc, other bytes Ctrl+letter
// or Ctrl with \ ] ^ _.
KeyEvent control_key(std::uint8_t c);

// Control-key state of an xterm or kitty modifier parameter (1 + bit field: shift 1, alt 2,
// ctrl 4, caps_lock 64, num_lock 128; super, hyper and meta are ignored). 0 counts as 1.
std::uint32_t modifier_state(std::uint32_t parameter);

// The byte of a Unicode code point in a code page: ASCII and C0 controls as they are,
// anything else through CodePageGlyphs::byte_for (0 when the page has no such character).
std::uint8_t char_byte(char32_t code_point, unsigned code_page);

// Key of `CSI number ~` (xterm, rxvt and Linux console numbering), none for unknown numbers.
std::optional<KeyEvent> tilde_key(std::uint32_t number);
// Key of the final letter of `CSI 1;m X` or `SS3 X`: A B C D arrows, H Home, F End,
// E keypad 5 (Clear), P Q R S F1 to F4, Z Shift+Tab. None for other letters.
std::optional<KeyEvent> cursor_key(std::uint8_t final_byte);
// Key of an application-keypad final `SS3 X`: j k l m n o for * + , - . /, M keypad Enter,
// X '=', p to y the digits. None for other letters.
std::optional<KeyEvent> keypad_key(std::uint8_t final_byte);
// Key of a kitty functional key code from the Private Use Area (57344 to 63743): lock and
// system keys, F13 to F24, the keypad keys and the modifier keys. None for the others.
std::optional<KeyEvent> kitty_functional_key(std::uint32_t code);

}  // namespace varnel::platform::key_decoding
