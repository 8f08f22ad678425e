// Building blocks of the key decoder: characters, control bytes and functional keys as Windows
// key events.
#include "platform/terminal/key_decoder_keys.h"

#include <memory>

#include "platform/code_page.h"
#include "platform/us_keyboard.h"

namespace varnel::platform::key_decoding {
namespace {

// Maps F1 to F24 with no range check, so callers must pass 1 to 24. The number counts from VK_F1
// up to F12 and from VK_F13 above that: 5 gives VK_F1 + 4, 14 gives VK_F13 + 1. The character byte
// is 0, because function keys type nothing.
KeyEvent function_key(int number, std::uint32_t state = 0) {
    auto vk = static_cast<std::uint16_t>(number <= 12 ? VK_F1 + number - 1 : VK_F13 + number - 13);
    return make_key(vk, 0, state);
}

}  // namespace

// Every event in this file is built here. Fields not assigned below keep the defaults of KeyEvent,
// so changing those defaults changes all decoded keys.
KeyEvent make_key(std::uint16_t virtual_key, std::uint8_t ascii_char, std::uint32_t state) {
    KeyEvent key;
    key.virtual_key = virtual_key;
    key.ascii_char = ascii_char;
    key.control_state = state;
    return key;
}

KeyEvent printable_key(std::uint8_t c) {
    return make_key(virtual_key_of(c), c, is_shifted_char(c) ? std::uint32_t{SHIFT_PRESSED} : 0);
}

// The switch must come before the letter range below: 0x08, 0x09, 0x0A and 0x0D also lie within
// 0x01 to 0x1A and would otherwise come out as Ctrl+H, Ctrl+I, Ctrl+J and Ctrl+M.
KeyEvent control_key(std::uint8_t c) {
    switch (c) {
        case 0x00: return make_key(VK_SPACE, 0, LEFT_CTRL_PRESSED);
        case 0x08:
        // DEL is rewritten to 0x08, so both encodings of Backspace give the same event.
        case 0x7F: return make_key(VK_BACK, 0x08);
        case 0x09: return make_key(VK_TAB, 0x09);
        case 0x0A:
        case 0x0D: return make_key(VK_RETURN, 0x0D);
        case 0x1B: return make_key(VK_ESCAPE, 0x1B);
        case 0x1C: return make_key(VK_OEM_5, c, LEFT_CTRL_PRESSED);
        case 0x1D: return make_key(VK_OEM_6, c, LEFT_CTRL_PRESSED);
        case 0x1E: return make_key('6', c, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
        case 0x1F: return make_key(VK_OEM_MINUS, c, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
        default: break;
    }
    // The event keeps the control byte as its character while the virtual key is the letter: 0x03
    // gives 'A' + 2, which is 'C', with character 0x03 and Ctrl.
    if (c >= 0x01 && c <= 0x1A) return make_key(static_cast<std::uint16_t>('A' + c - 1), c, LEFT_CTRL_PRESSED);
    return printable_key(c);
}

std::uint32_t modifier_state(std::uint32_t parameter) {
    // Without the test for 0 the unsigned subtraction would wrap to all ones and switch on every
    // modifier. Example: parameter 6 leaves 5, which is 1 + 4, Shift and Ctrl.
    std::uint32_t bits = parameter == 0 ? 0 : parameter - 1;
    std::uint32_t state = 0;
    if (bits & 1) state |= SHIFT_PRESSED;
    // The parameter does not tell left from right, so Alt and Ctrl are reported as the left keys.
    if (bits & 2) state |= LEFT_ALT_PRESSED;
    if (bits & 4) state |= LEFT_CTRL_PRESSED;
    if (bits & 64) state |= CAPSLOCK_ON;
    if (bits & 128) state |= NUMLOCK_ON;
    return state;
}

std::uint8_t char_byte(char32_t code_point, unsigned code_page) {
    if (code_point < 0x80) return static_cast<std::uint8_t>(code_point);
    // Surrogates and values past the end of Unicode are not characters; they give 0 without
    // building or replacing the cached table.
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    // Building a glyph table costs 256 iconv calls: keep the last one per thread.
    thread_local std::unique_ptr<CodePageGlyphs> glyphs;
    thread_local unsigned glyphs_page = 0;
    // The null test is needed because glyphs_page starts at 0, which alone could match a requested
    // page. Only one table is kept, so alternating between two pages rebuilds it each time.
    if (!glyphs || glyphs_page != code_page) {
        glyphs = std::make_unique<CodePageGlyphs>(code_page);
        // Set only after the table is built: if construction throws, the old table and its page
        // number still belong together.
        glyphs_page = code_page;
    }
    return glyphs->byte_for(code_point);
}

std::optional<KeyEvent> tilde_key(std::uint32_t number) {
    switch (number) {
        case 1:
        case 7: return make_key(VK_HOME, 0);
        case 2: return make_key(VK_INSERT, 0);
        case 3: return make_key(VK_DELETE, 0);
        case 4:
        case 8: return make_key(VK_END, 0);
        case 5: return make_key(VK_PRIOR, 0);
        case 6: return make_key(VK_NEXT, 0);
        // The numbering has gaps at 16 and 22, so each run has its own offset: 15 - 10 is F5, 17 -
        // 11 is F6, 23 - 12 is F11. The gaps themselves fall to the default and give no key.
        case 11: case 12: case 13: case 14: case 15: return function_key(static_cast<int>(number) - 10);
        case 17: case 18: case 19: case 20: case 21: return function_key(static_cast<int>(number) - 11);
        case 23: case 24: return function_key(static_cast<int>(number) - 12);
        // rxvt's F13 to F20 are Shift+F3 to Shift+F10 (its Shift+F1 and F2 are F11 and F12).
        case 25: case 26: return function_key(static_cast<int>(number) - 22, SHIFT_PRESSED);
        case 28: case 29: return function_key(static_cast<int>(number) - 23, SHIFT_PRESSED);
        // The gaps at 27 and 30 shift the offset again: 29 - 23 is F6, 31 - 24 is F7, 34 - 24 is
        // F10.
        case 31: case 32: case 33: case 34: return function_key(static_cast<int>(number) - 24, SHIFT_PRESSED);
        case 57427: return make_key(VK_CLEAR, 0);  // kitty KP_BEGIN
        default: return std::nullopt;
    }
}

std::optional<KeyEvent> cursor_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'A': return make_key(VK_UP, 0);
        case 'B': return make_key(VK_DOWN, 0);
        case 'C': return make_key(VK_RIGHT, 0);
        case 'D': return make_key(VK_LEFT, 0);
        case 'E': return make_key(VK_CLEAR, 0);
        case 'F': return make_key(VK_END, 0);
        case 'H': return make_key(VK_HOME, 0);
        case 'P': return function_key(1);
        case 'Q': return function_key(2);
        case 'R': return function_key(3);
        case 'S': return function_key(4);
        // Shift is part of this key itself, since the letter alone means Shift+Tab even when no
        // modifier parameter is sent.
        case 'Z': return make_key(VK_TAB, 0x09, SHIFT_PRESSED);
        default: return std::nullopt;
    }
}

std::optional<KeyEvent> keypad_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'j': return make_key(VK_MULTIPLY, '*');
        case 'k': return make_key(VK_ADD, '+');
        case 'l': return make_key(VK_SEPARATOR, ',');
        case 'm': return make_key(VK_SUBTRACT, '-');
        case 'n': return make_key(VK_DECIMAL, '.');
        case 'o': return make_key(VK_DIVIDE, '/');
        // ENHANCED_KEY is what tells keypad Enter from the main Enter, which control_key returns
        // with the same virtual key and character but no flag.
        case 'M': return make_key(VK_RETURN, 0x0D, ENHANCED_KEY);
        case 'X': return make_key(VK_OEM_PLUS, '=');
        default: break;
    }
    // The digits follow the letters in order: 'u' - 'p' is 5, giving VK_NUMPAD0 + 5 and the
    // character '5'.
    if (final_byte >= 'p' && final_byte <= 'y') {
        int digit = final_byte - 'p';
        return make_key(static_cast<std::uint16_t>(VK_NUMPAD0 + digit), static_cast<std::uint8_t>('0' + digit));
    }
    return std::nullopt;
}

std::optional<KeyEvent> kitty_functional_key(std::uint32_t code) {
    // Codes 57376 to 57387 are F13 to F24 in order: 57378 - 57376 + 13 is 15, F15.
    if (code >= 57376 && code <= 57387) return function_key(static_cast<int>(code - 57376 + 13));
    if (code >= 57399 && code <= 57408) {
        auto digit = static_cast<std::uint8_t>(code - 57399);
        return make_key(static_cast<std::uint16_t>(VK_NUMPAD0 + digit), static_cast<std::uint8_t>('0' + digit));
    }
    switch (code) {
        case 57358: return make_key(VK_CAPITAL, 0);
        case 57359: return make_key(VK_SCROLL, 0);
        case 57360: return make_key(VK_NUMLOCK, 0);
        case 57361: return make_key(VK_SNAPSHOT, 0);
        case 57362: return make_key(VK_PAUSE, 0);
        case 57363: return make_key(VK_APPS, 0);
        case 57409: return make_key(VK_DECIMAL, '.');
        case 57410: return make_key(VK_DIVIDE, '/');
        case 57411: return make_key(VK_MULTIPLY, '*');
        case 57412: return make_key(VK_SUBTRACT, '-');
        case 57413: return make_key(VK_ADD, '+');
        case 57414: return make_key(VK_RETURN, 0x0D, ENHANCED_KEY);
        case 57415: return make_key(VK_OEM_PLUS, '=');
        case 57416: return make_key(VK_SEPARATOR, ',');
        // From here to 57426 the keypad's navigation keys give the same events as cursor_key and
        // tilde_key, so later code cannot tell the two sources apart.
        case 57417: return make_key(VK_LEFT, 0);
        case 57418: return make_key(VK_RIGHT, 0);
        case 57419: return make_key(VK_UP, 0);
        case 57420: return make_key(VK_DOWN, 0);
        case 57421: return make_key(VK_PRIOR, 0);
        case 57422: return make_key(VK_NEXT, 0);
        case 57423: return make_key(VK_HOME, 0);
        case 57424: return make_key(VK_END, 0);
        case 57425: return make_key(VK_INSERT, 0);
        case 57426: return make_key(VK_DELETE, 0);
        case 57427: return make_key(VK_CLEAR, 0);
        case 57441:
        // Left and right Shift become the same event, whereas the right Ctrl and right Alt below
        // are marked with ENHANCED_KEY. The control state of these modifier keys does not include
        // the modifier itself.
        case 57447: return make_key(VK_SHIFT, 0);
        case 57442: return make_key(VK_CONTROL, 0);
        case 57448: return make_key(VK_CONTROL, 0, ENHANCED_KEY);
        case 57443: return make_key(VK_MENU, 0);
        case 57449: return make_key(VK_MENU, 0, ENHANCED_KEY);
        default: return std::nullopt;
    }
}

}  // namespace varnel::platform::key_decoding
