// Key translation: every row of the key tables, from a Windows-style key event to the KeyCode
// sent or the hot-key action run.
#include "session/key_translation.h"

#include <gtest/gtest.h>

#include <ostream>

#include "session/hot_keys.h"
#include "support/key_events.h"

namespace varnel::session {

// GoogleTest finds this printer through the namespace of KeyTranslation, so it has to stand
// outside the unnamed namespace. The stream keeps its number base, hence the switch back to
// decimal before the hot key.
void PrintTo(const KeyTranslation& t, std::ostream* out) {
    *out << "{code 0x" << std::hex << t.code << std::dec << ", hot key " << t.hot_key << "}";
}

namespace {

using platform::KeyEvent;

constexpr std::uint32_t SHIFT = platform::SHIFT_PRESSED;
constexpr std::uint32_t LCTRL = platform::LEFT_CTRL_PRESSED;
constexpr std::uint32_t RCTRL = platform::RIGHT_CTRL_PRESSED;
constexpr std::uint32_t LALT = platform::LEFT_ALT_PRESSED;
constexpr std::uint32_t RALT = platform::RIGHT_ALT_PRESSED;
constexpr std::uint32_t NUMLOCK = platform::NUMLOCK_ON;
constexpr std::uint32_t ENHANCED = platform::ENHANCED_KEY;

using namespace test::keys;
// Function keys have consecutive key codes, so F(1) is VK_F1 itself and F(10) is VK_F1 + 9.
int F(int n) { return platform::VK_F1 + n - 1; }

// An event is built from the key code, the character and the modifier state. Most rows leave the
// character at 0, since classify_key is expected to decide by key and modifiers.
struct Row {
    const char* name;
    KeyEvent event;
    KeyTranslation expected;
};

// LOCAL and HOT both name a hot key but differ in the code beside it: keypad keys must report
// KEY_HANDLED_LOCALLY, and Alt with F1 to F6 must report NO_KEY_CODE. The rows compare both
// fields, so mixing the two up fails.
constexpr KeyTranslation LOCAL(int hot_key) { return {KEY_HANDLED_LOCALLY, hot_key}; }
constexpr KeyTranslation SEND(KeyCode code) { return {code, 0}; }
constexpr KeyTranslation HOT(int hot_key) { return {NO_KEY_CODE, hot_key}; }
// The default value stands for a key that classify_key leaves alone, such as a letter, which is
// then sent by its character.
constexpr KeyTranslation NOTHING{};

// NumLock decides what the keypad does. Enter with ENHANCED alone activates the screen, while
// adding NUMLOCK makes it send 0x0D00 like the main Enter key. For Page Up either Ctrl key changes
// the code from 0x0049 to 0x007C, but Shift leaves it as it is.
const Row FIXED_ROWS[] = {
    {"Backspace", key(platform::VK_BACK), SEND(0x0800)},
    {"Backspace with Ctrl", key(platform::VK_BACK, 0, LCTRL), SEND(0x0800)},
    {"Tab", key(platform::VK_TAB), SEND(0x0900)},
    {"Shift+Tab", key(platform::VK_TAB, 0, SHIFT), SEND(0x000F)},
    {"Enter", key(platform::VK_RETURN), SEND(0x0D00)},
    {"Enter with NumLock on", key(platform::VK_RETURN, 0, NUMLOCK), SEND(0x0D00)},
    {"keypad Enter with NumLock on", key(platform::VK_RETURN, 0, ENHANCED | NUMLOCK), SEND(0x0D00)},
    {"keypad Enter with NumLock off activates", key(platform::VK_RETURN, 0, ENHANCED), LOCAL(HOTKEY_ACTIVATE)},
    {"Esc", key(platform::VK_ESCAPE), SEND(0x1B00)},
    {"Page Up", key(platform::VK_PRIOR), SEND(0x0049)},
    {"Ctrl+Page Up", key(platform::VK_PRIOR, 0, LCTRL), SEND(0x007C)},
    {"right Ctrl+Page Up", key(platform::VK_PRIOR, 0, RCTRL), SEND(0x007C)},
    {"Shift+Page Up", key(platform::VK_PRIOR, 0, SHIFT), SEND(0x0049)},
    {"Page Down", key(platform::VK_NEXT), SEND(0x0051)},
    {"Ctrl+Page Down", key(platform::VK_NEXT, 0, RCTRL), SEND(0x007D)},
    {"End", key(platform::VK_END), SEND(0x004F)},
    {"Home", key(platform::VK_HOME), SEND(0x0047)},
    {"Left", key(platform::VK_LEFT), SEND(0x004B)},
    {"Up", key(platform::VK_UP), SEND(0x0048)},
    {"Right", key(platform::VK_RIGHT, 0, LALT), SEND(0x004D)},
    {"Down", key(platform::VK_DOWN), SEND(0x0050)},
    {"Insert", key(platform::VK_INSERT), SEND(0x0052)},
    {"Delete", key(platform::VK_DELETE, 0, SHIFT), SEND(0x0053)},
    {"keypad * with NumLock off opens the menu", key(platform::VK_MULTIPLY), LOCAL(HOTKEY_SCREEN_MENU)},
    {"keypad / with NumLock off asks to leave", key(platform::VK_DIVIDE), LOCAL(HOTKEY_EXIT)},
    {"keypad - with NumLock off goes back", key(platform::VK_SUBTRACT), LOCAL(HOTKEY_PREVIOUS)},
    {"keypad + with NumLock off goes on", key(platform::VK_ADD, 0, SHIFT), LOCAL(HOTKEY_NEXT)},
    {"keypad * with NumLock on is a character", key(platform::VK_MULTIPLY, 0, NUMLOCK), NOTHING},
    {"keypad / with NumLock on is a character", key(platform::VK_DIVIDE, 0, NUMLOCK), NOTHING},
    {"keypad - with NumLock on is a character", key(platform::VK_SUBTRACT, 0, NUMLOCK), NOTHING},
    {"keypad + with NumLock on is a character", key(platform::VK_ADD, 0, NUMLOCK), NOTHING},
    {"letters go by their character", key('A', 0, SHIFT), NOTHING},
    {"space goes by its character", key(platform::VK_SPACE), NOTHING},
    {"Shift alone", key(platform::VK_SHIFT, 0, SHIFT), NOTHING},
    {"Ctrl alone", key(platform::VK_CONTROL, 0, LCTRL), NOTHING},
    {"Alt alone", key(platform::VK_MENU, 0, LALT), NOTHING},
    {"F11", key(platform::VK_F11), NOTHING},
    {"F12 with Alt", key(platform::VK_F12, 0, LALT), NOTHING},
    {"codes below 8", key(7, 0, LALT), NOTHING},
    {"keypad 5 with NumLock off", key(platform::VK_CLEAR), NOTHING},
    {"codes far above the table", key(0xFFFF), NOTHING},
};

// Shift wins over Ctrl, Ctrl over Alt.
const Row FUNCTION_ROWS[] = {
    {"F1", key(F(1)), SEND(0x003B)},
    {"F10", key(F(10)), SEND(0x0044)},
    {"Shift+F1", key(F(1), 0, SHIFT), SEND(0x0054)},
    {"Shift+F10", key(F(10), 0, SHIFT), SEND(0x005D)},
    {"Ctrl+F1", key(F(1), 0, LCTRL), SEND(0x005E)},
    {"Ctrl+F10", key(F(10), 0, RCTRL), SEND(0x0067)},
    {"Shift+Ctrl+F1 is Shift+F1", key(F(1), 0, SHIFT | LCTRL), SEND(0x0054)},
    {"Ctrl+Alt+F7 is Ctrl+F7", key(F(7), 0, LCTRL | LALT), SEND(0x0064)},
    {"Alt+F7", key(F(7), 0, LALT), SEND(0x006E)},
    {"right Alt+F10", key(F(10), 0, RALT), SEND(0x0071)},
    {"Alt+F1 opens the menu", key(F(1), 0, LALT), HOT(HOTKEY_SCREEN_MENU)},
    {"Alt+F2 asks to leave", key(F(2), 0, LALT), HOT(HOTKEY_EXIT)},
    {"Alt+F3 goes back", key(F(3), 0, RALT), HOT(HOTKEY_PREVIOUS)},
    {"Alt+F4 goes on", key(F(4), 0, LALT), HOT(HOTKEY_NEXT)},
    {"Alt+F5 activates", key(F(5), 0, LALT), HOT(HOTKEY_ACTIVATE)},
    {"Alt+F6 toggles sync", key(F(6), 0, LALT | NUMLOCK), HOT(HOTKEY_TOGGLE_SYNC)},
};

TEST(KeyTranslation, EditingNavigationAndKeypadKeys) {
    // The row's name is added to the message because all rows share this one line.
    for (const Row& row : FIXED_ROWS) EXPECT_EQ(classify_key(row.event), row.expected) << row.name;
}

TEST(KeyTranslation, FunctionKeysWithEachModifier) {
    for (const Row& row : FUNCTION_ROWS) EXPECT_EQ(classify_key(row.event), row.expected) << row.name;
    // The whole F1 to F10 range follows the offsets of the table.
    for (int n = 1; n <= 10; ++n) {
        // F1 gives 0x003A + 1 = 0x003B and F10 gives 0x0044.
        EXPECT_EQ(classify_key(key(F(n))).code, 0x003A + n) << "F" << n;
        // The shifted keys run from 0x0054 to 0x005D, right up to where the Ctrl codes begin.
        EXPECT_EQ(classify_key(key(F(n), 0, SHIFT)).code, 0x0053 + n) << "Shift+F" << n;
        // The Ctrl codes run from 0x005E to 0x0067. Alt has no such loop because Alt with F1 to F6
        // runs hot keys instead of sending codes.
        EXPECT_EQ(classify_key(key(F(n), 0, LCTRL)).code, 0x005D + n) << "Ctrl+F" << n;
    }
}

// 'a' is 0x61 and becomes 0x6100, with the low byte left at 0. 0xE9 must give 0xE900, so
// characters above 0x7F may not be treated as negative. Character 0 means the event carries none,
// and yields NO_KEY_CODE.
TEST(KeyTranslation, CharactersGoInTheHighByte) {
    const std::pair<std::uint8_t, KeyCode> rows[] = {
        {'a', 0x6100}, {3, 0x0300}, {' ', 0x2000}, {'*', 0x2A00}, {0xE9, 0xE900}, {0, NO_KEY_CODE},
    };
    // The cast prints the character as a number, since 3 or 0 would be unreadable in a failure
    // message.
    for (const auto& [character, code] : rows) EXPECT_EQ(char_key_code(character), code) << int(character);
}

TEST(KeyTranslation, HotKeyNumbersAreOneToSix) {
    // The range runs past both ends, so -1, 0, 7 and 8 must be refused.
    for (int n = -1; n <= 8; ++n) EXPECT_EQ(is_hot_key(n), n >= 1 && n <= 6) << n;
    // The return value 0 tells the caller that the number is no hot key. Just the two numbers next
    // to the valid range are run, because this test sets up no session or screen list for a real
    // action to work on.
    EXPECT_EQ(run_hot_key(0), 0);
    EXPECT_EQ(run_hot_key(7), 0);
}

}  // namespace
}  // namespace varnel::session
