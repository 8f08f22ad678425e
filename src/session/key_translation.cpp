// Turning the console's key events into the PC keyboard codes the server expects.
#include "session/key_translation.h"

#include "session/hot_keys.h"

namespace varnel::session {
namespace {

using platform::KeyEvent;

constexpr std::uint32_t SHIFT = platform::SHIFT_PRESSED;
constexpr std::uint32_t CTRL = platform::LEFT_CTRL_PRESSED | platform::RIGHT_CTRL_PRESSED;
constexpr std::uint32_t ALT = platform::LEFT_ALT_PRESSED | platform::RIGHT_ALT_PRESSED;

constexpr std::uint16_t FIRST_TRANSLATED_KEY = platform::VK_BACK;
constexpr std::uint16_t LAST_TRANSLATED_KEY = platform::VK_F10;

bool has(const KeyEvent& event, std::uint32_t bits) { return (event.control_state & bits) != 0; }

bool numlock_on(const KeyEvent& event) { return has(event, platform::NUMLOCK_ON); }

// Keys whose code depends at most on one modifier.
struct FixedKey {
    std::uint16_t virtual_key;
    KeyCode code;
    std::uint32_t modifier = 0;  // when present, `modified` is sent instead
    KeyCode modified = NO_KEY_CODE;
};

constexpr FixedKey FIXED_KEYS[] = {
    {platform::VK_BACK, 0x0800},
    {platform::VK_TAB, 0x0900, SHIFT, 0x000F},
    {platform::VK_ESCAPE, 0x1B00},
    {platform::VK_PRIOR, 0x0049, CTRL, 0x007C},
    {platform::VK_NEXT, 0x0051, CTRL, 0x007D},
    {platform::VK_END, 0x004F},
    {platform::VK_HOME, 0x0047},
    {platform::VK_LEFT, 0x004B},
    {platform::VK_UP, 0x0048},
    {platform::VK_RIGHT, 0x004D},
    {platform::VK_DOWN, 0x0050},
    {platform::VK_INSERT, 0x0052},
    {platform::VK_DELETE, 0x0053},
};

// With NumLock off the keypad operators are the client's own; with it on they are characters.
struct KeypadHotKey {
    std::uint16_t virtual_key;
    int hot_key;
};

constexpr KeypadHotKey KEYPAD_HOT_KEYS[] = {
    {platform::VK_MULTIPLY, HOTKEY_SCREEN_MENU},
    {platform::VK_DIVIDE, HOTKEY_EXIT},
    {platform::VK_SUBTRACT, HOTKEY_PREVIOUS},
    {platform::VK_ADD, HOTKEY_NEXT},
};

// Offsets from the virtual key to the code of F1 to F10 with each modifier; Shift wins over
// Ctrl, Ctrl over Alt.
constexpr int SHIFT_FUNCTION_OFFSET = 28;
constexpr int CTRL_FUNCTION_OFFSET = 18;
constexpr int ALT_FUNCTION_OFFSET = 8;
constexpr int PLAIN_FUNCTION_OFFSET = 53;

KeyTranslation function_key(const KeyEvent& event) {
    const int key = event.virtual_key;
    const int number = key - platform::VK_F1 + 1;
    auto code = [key](int offset) { return KeyTranslation{static_cast<KeyCode>(key - offset)}; };
    if (has(event, SHIFT)) return code(SHIFT_FUNCTION_OFFSET);
    if (has(event, CTRL)) return code(CTRL_FUNCTION_OFFSET);
    if (has(event, ALT)) {
        // Alt-F1 to Alt-F6 are hot keys and send nothing; Alt-F7 to Alt-F10 are keys again.
        if (is_hot_key(number)) return {NO_KEY_CODE, number};
        return code(ALT_FUNCTION_OFFSET);
    }
    return code(PLAIN_FUNCTION_OFFSET);
}

KeyTranslation enter_key(const KeyEvent& event) {
    const bool keypad_enter = has(event, platform::ENHANCED_KEY);
    if (keypad_enter && !numlock_on(event)) return {KEY_HANDLED_LOCALLY, HOTKEY_ACTIVATE};
    return {0x0D00};
}

}  // namespace

KeyTranslation classify_key(const KeyEvent& event) {
    const std::uint16_t key = event.virtual_key;
    if (key < FIRST_TRANSLATED_KEY || key > LAST_TRANSLATED_KEY) return {};
    if (key >= platform::VK_F1) return function_key(event);
    if (key == platform::VK_RETURN) return enter_key(event);
    for (const FixedKey& fixed : FIXED_KEYS) {
        if (fixed.virtual_key != key) continue;
        return {fixed.modifier != 0 && has(event, fixed.modifier) ? fixed.modified : fixed.code};
    }
    for (const KeypadHotKey& keypad : KEYPAD_HOT_KEYS) {
        if (keypad.virtual_key != key) continue;
        if (numlock_on(event)) return {};
        return {KEY_HANDLED_LOCALLY, keypad.hot_key};
    }
    return {};
}

KeyCode translate_key(const KeyEvent& event) {
    const KeyTranslation translation = classify_key(event);
    if (translation.hot_key != 0) run_hot_key(translation.hot_key);
    return translation.code;
}

KeyCode char_key_code(std::uint8_t character) { return static_cast<KeyCode>(character << 8); }

}  // namespace varnel::session
