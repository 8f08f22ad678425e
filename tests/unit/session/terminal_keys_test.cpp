// The whole key path on the client side: bytes as each input form sends them, through the key
// decoder and the key translation, to the KeyCode that goes on the wire or the hot key it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/terminal/key_decoder.h"
#include "session/hot_keys.h"
#include "session/key_translation.h"

namespace varnel::session {
namespace {

using platform::KeyEvent;

// What one key press amounts to: a code sent (0 for none) or a hot key run (0 for none).
struct Wire {
    // Both members start at zero, so a default Wire stands for a key that sends nothing and runs
    // nothing.
    KeyCode code = NO_KEY_CODE;
    int hot_key = 0;
    // Both members take part in the comparison, so a key that runs its hot key and also sends a
    // code fails the test.
    bool operator==(const Wire&) const = default;
};

// GoogleTest picks this up when it prints the Wire values of a failed comparison. The code is
// shown as four hex digits, the same form the table below uses.
std::ostream& operator<<(std::ostream& out, const Wire& w) {
    char text[48];
    std::snprintf(text, sizeof text, "{code %04X, hot key %d}", w.code, w.hot_key);
    return out << text;
}

// As the console input handler does with one repetition: the table's code, else the character.
Wire wire_of(const KeyEvent& event) {
    // The translation can give a code and a hot key together. The two lines below reduce them to
    // the one pair that a row expects.
    const KeyTranslation t = classify_key(event);
    // KEY_HANDLED_LOCALLY only marks that the key stays in the client. It is replaced by
    // NO_KEY_CODE so that the marker itself is never compared as a code that was sent.
    if (t.code == KEY_HANDLED_LOCALLY) return {NO_KEY_CODE, t.hot_key};
    // The character counts only when the table has no code for the key: for a plain 'a' (0x61) the
    // rows expect 0x6100 by this path.
    return {t.code != NO_KEY_CODE ? t.code : char_key_code(event.ascii_char), t.hot_key};
}

// Runs one complete input through the decoder and translates each press. A key that amounts to
// nothing still yields an entry {0, 0}, while a release yields no entry at all, so the two cases
// can be told apart by the length of the result.
std::vector<Wire> decode_to_wire(const std::string& bytes) {
    // The span only views the string's bytes, so the string has to stay alive while the decoder
    // reads them.
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const platform::KeyDecodeResult decoded = platform::decode_keys(span, true);
    // A sequence that is only partly understood would leave bytes behind. This check catches that
    // even if the events that did come out look right.
    EXPECT_EQ(decoded.consumed, bytes.size());
    std::vector<Wire> wire;
    for (const KeyEvent& event : decoded.events) {
        if (event.key_down) wire.push_back(wire_of(event));
    }
    return wire;
}

// CSI and SS3 are built from ESC while the program starts. Objects in one source file are
// initialised in the order they are written, so ESC has to stay first.
const std::string ESC = "\033";
const std::string CSI = ESC + "[";
const std::string SS3 = ESC + "O";

// A win32-input-mode press: CSI Vk;Sc;Uc;Kd;Cs;Rc _ with the scan code left out.
std::string win32(int vk, int character, int state = 0) {
    // The key-down field and the repeat count are both fixed at 1. For example, win32(9, 9, SHIFT)
    // gives CSI 9;0;9;1;16;1_, with 16 being the decimal form of 0x10.
    return CSI + std::to_string(vk) + ";0;" + std::to_string(character) + ";1;" + std::to_string(state) + ";1_";
}

// Bits of the Windows control-key state, combined with |. CTRL and ALT are the bits of the
// left-hand keys. ENHANCED is what separates keypad Enter from the main Enter, as both share
// virtual key 13.
constexpr int SHIFT = 0x10, CTRL = 0x08, ALT = 0x02, NUMLOCK = 0x20, ENHANCED = 0x100;

// One key with the result it must give and its bytes in three input forms. The result is stated
// once, so the three forms cannot drift apart in what they expect.
struct Row {
    const char* name;
    Wire wire;
    const char* legacy;  // null where xterm legacy cannot send the key
    std::string kitty;
    std::string windows;
};

Wire sends(KeyCode code) { return {code, 0}; }
Wire runs(int hot_key) { return {NO_KEY_CODE, hot_key}; }
// As an expected result this is one entry with both members zero, not an empty list: the press
// does arrive, but has no effect.
const Wire NOTHING{};

// Builds a new table on each call. The legacy pointers in it stay valid after the call because
// they point to string literals or to the static strings below.
std::vector<Row> rows() {
    static const std::string lone_escape = ESC;
    // Row::legacy is a bare pointer, so the strings behind it must outlive this function. Calling
    // c_str() on a temporary such as CSI + "Z" inside the table would leave a dangling pointer.
    static const std::string s_csi_z = CSI + "Z", s_pgup = CSI + "5~", s_cpgup = CSI + "5;5~", s_pgdn = CSI + "6~",
                             s_cpgdn = CSI + "6;5~", s_end = CSI + "F", s_home = CSI + "H", s_left = CSI + "D",
                             s_up = CSI + "A", s_right = CSI + "C", s_down = CSI + "B", s_ins = CSI + "2~",
                             s_del = CSI + "3~", s_kp_mul = SS3 + "j", s_kp_div = SS3 + "o", s_kp_sub = SS3 + "m",
                             s_kp_add = SS3 + "k", s_kp_enter = SS3 + "M", s_alt_a = ESC + "a",
                             s_f11 = CSI + "23~";
    // Keys with a character have it in the high byte of the code (Enter, 13, is 0x0D00); keys
    // without one use the low byte alone (Page Up is 0x0049). In the kitty column the number after
    // the semicolon is 1 plus the modifier bits: 2 is Shift, 3 Alt, 5 Ctrl, and 129 is 1 + 128 for
    // NumLock. NumLock decides whether a keypad operator runs a hot key or sends its character.
    return {
        {"Backspace", sends(0x0800), "\x7f", CSI + "127u", win32(8, 8)},
        {"Tab", sends(0x0900), "\t", CSI + "9u", win32(9, 9)},
        {"Shift+Tab", sends(0x000F), s_csi_z.c_str(), CSI + "9;2u", win32(9, 9, SHIFT)},
        {"Enter", sends(0x0D00), "\r", CSI + "13u", win32(13, 13)},
        {"keypad Enter, NumLock off: activate", runs(HOTKEY_ACTIVATE), s_kp_enter.c_str(), CSI + "57414u",
         win32(13, 13, ENHANCED)},
        {"keypad Enter, NumLock on", sends(0x0D00), nullptr, CSI + "57414;129u", win32(13, 13, ENHANCED | NUMLOCK)},
        {"Esc", sends(0x1B00), lone_escape.c_str(), CSI + "27u", win32(27, 27)},
        {"Page Up", sends(0x0049), s_pgup.c_str(), CSI + "5~", win32(33, 0)},
        {"Ctrl+Page Up", sends(0x007C), s_cpgup.c_str(), CSI + "5;5~", win32(33, 0, CTRL)},
        {"Page Down", sends(0x0051), s_pgdn.c_str(), CSI + "6~", win32(34, 0)},
        {"Ctrl+Page Down", sends(0x007D), s_cpgdn.c_str(), CSI + "6;5~", win32(34, 0, CTRL)},
        {"End", sends(0x004F), s_end.c_str(), CSI + "F", win32(35, 0)},
        {"Home", sends(0x0047), s_home.c_str(), CSI + "H", win32(36, 0)},
        {"Left", sends(0x004B), s_left.c_str(), CSI + "D", win32(37, 0)},
        {"Up", sends(0x0048), s_up.c_str(), CSI + "A", win32(38, 0)},
        {"Right", sends(0x004D), s_right.c_str(), CSI + "C", win32(39, 0)},
        {"Down", sends(0x0050), s_down.c_str(), CSI + "B", win32(40, 0)},
        {"Insert", sends(0x0052), s_ins.c_str(), CSI + "2~", win32(45, 0)},
        {"Delete", sends(0x0053), s_del.c_str(), CSI + "3~", win32(46, 0)},
        {"keypad *, NumLock off: screen menu", runs(HOTKEY_SCREEN_MENU), s_kp_mul.c_str(), CSI + "57411u",
         win32(106, '*')},
        {"keypad /, NumLock off: exit", runs(HOTKEY_EXIT), s_kp_div.c_str(), CSI + "57410u", win32(111, '/')},
        {"keypad -, NumLock off: previous", runs(HOTKEY_PREVIOUS), s_kp_sub.c_str(), CSI + "57412u",
         win32(109, '-')},
        {"keypad +, NumLock off: next", runs(HOTKEY_NEXT), s_kp_add.c_str(), CSI + "57413u", win32(107, '+')},
        {"keypad *, NumLock on", sends(0x2A00), "*", CSI + "57411;129u", win32(106, '*', NUMLOCK)},
        {"keypad /, NumLock on", sends(0x2F00), "/", CSI + "57410;129u", win32(111, '/', NUMLOCK)},
        {"keypad -, NumLock on", sends(0x2D00), "-", CSI + "57412;129u", win32(109, '-', NUMLOCK)},
        {"keypad +, NumLock on", sends(0x2B00), "+", CSI + "57413;129u", win32(107, '+', NUMLOCK)},
        {"a letter", sends(0x6100), "a", CSI + "97u", win32('A', 'a')},
        {"Ctrl+C", sends(0x0300), "\x03", CSI + "99;5u", win32('C', 3, CTRL)},
        {"space", sends(0x2000), " ", CSI + "32u", win32(32, ' ')},
        {"Alt with a letter sends the letter", sends(0x6100), s_alt_a.c_str(), CSI + "97;3u", win32('A', 'a', ALT)},
        {"F11 sends nothing", NOTHING, s_f11.c_str(), CSI + "23~", win32(122, 0)},
        {"Shift alone sends nothing", NOTHING, nullptr, CSI + "57441;2u", win32(16, 0, SHIFT)},
    };
}

// F1 to F10 plain and with each modifier, in the xterm forms (kitty sends the same ones, F3 as
// CSI 13 ~); modifier parameter m: 2 Shift, 5 Ctrl, 3 Alt.
std::string function_key_bytes(int n, int m) {
    // Indexed by n - 1. The numbers are not consecutive: F5 is 15 but F6 is 17, so they cannot be
    // computed from n.
    static const char* const NUMBERED[] = {"11", "12", "13", "14", "15", "17", "18", "19", "20", "21"};
    static const char FINALS[] = {'P', 'Q', 'R', 'S'};
    // A modifier can only be sent as a second parameter, so the CSI form needs the leading 1. F2
    // alone is SS3 Q, and Ctrl+F2 is CSI 1;5Q.
    if (n <= 4) return m == 1 ? SS3 + FINALS[n - 1] : CSI + "1;" + std::to_string(m) + FINALS[n - 1];
    // From F5 on the number names the key and the final is a tilde: F7 is CSI 18~, Ctrl+F7 is CSI
    // 18;5~.
    return CSI + NUMBERED[n - 1] + (m == 1 ? "" : ";" + std::to_string(m)) + "~";
}

std::string kitty_function_key_bytes(int n, int m) {
    // F3 has to be handled before the lettered keys below, since CSI with final R is also the form
    // of a cursor position report.
    if (n == 3) return CSI + "13" + (m == 1 ? "" : ";" + std::to_string(m)) + "~";
    // Plain F1 is CSI P here, where the xterm form uses SS3 P. With a modifier both give the same
    // bytes, such as CSI 1;3S for Alt+F4.
    if (n <= 4) return CSI + (m == 1 ? "" : "1;" + std::to_string(m)) + "PQRS"[n - 1];
    return function_key_bytes(n, m);
}

struct FunctionModifier {
    const char* name;
    int parameter;   // the xterm modifier parameter
    int state;       // the Windows control-key state
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Wire (*expected)(int n);
};

// The codes run on from F1 to F10: plain 0x3B to 0x44, Shift 0x54 to 0x5D, Ctrl 0x5E to 0x67. Alt
// splits the range: F1 to F6 run hot keys 1 to 6 and send nothing, while F7 to F10 send 0x6E to
// 0x71.
const FunctionModifier FUNCTION_MODIFIERS[] = {
    {"plain", 1, 0, [](int n) { return sends(static_cast<KeyCode>(0x3A + n)); }},
    {"Shift", 2, SHIFT, [](int n) { return sends(static_cast<KeyCode>(0x53 + n)); }},
    {"Ctrl", 5, CTRL, [](int n) { return sends(static_cast<KeyCode>(0x5D + n)); }},
    {"Alt", 3, ALT, [](int n) { return n <= 6 ? runs(n) : sends(static_cast<KeyCode>(0x67 + n)); }},
};

TEST(TerminalKeys, EveryTableKeyInXtermLegacyForm) {
    for (const Row& row : rows()) {
        if (row.legacy == nullptr) continue;
        // The expected list has exactly one entry, so a sequence that is split into Esc and some
        // further keys fails as well.
        EXPECT_EQ(decode_to_wire(row.legacy), std::vector<Wire>{row.wire}) << row.name;
    }
}

TEST(TerminalKeys, EveryTableKeyInKittyForm) {
    for (const Row& row : rows()) EXPECT_EQ(decode_to_wire(row.kitty), std::vector<Wire>{row.wire}) << row.name;
}

TEST(TerminalKeys, EveryTableKeyInWin32InputMode) {
    for (const Row& row : rows()) EXPECT_EQ(decode_to_wire(row.windows), std::vector<Wire>{row.wire}) << row.name;
}

TEST(TerminalKeys, FunctionKeysWithEachModifierInEveryForm) {
    for (const FunctionModifier& modifier : FUNCTION_MODIFIERS) {
        for (int n = 1; n <= 10; ++n) {
            SCOPED_TRACE(std::string(modifier.name) + "+F" + std::to_string(n));
            const std::vector<Wire> expected{modifier.expected(n)};
            EXPECT_EQ(decode_to_wire(function_key_bytes(n, modifier.parameter)), expected) << "xterm";
            EXPECT_EQ(decode_to_wire(kitty_function_key_bytes(n, modifier.parameter)), expected) << "kitty";
            // The virtual key codes of the function keys are consecutive, so F10 is VK_F1 + 9. The
            // character is 0, because these keys have none.
            EXPECT_EQ(decode_to_wire(win32(platform::VK_F1 + n - 1, 0, modifier.state)), expected) << "win32";
        }
    }
    // Shift wins over Ctrl, Ctrl over Alt, in every form that carries several modifiers.
    EXPECT_EQ(decode_to_wire(CSI + "1;6P"), std::vector<Wire>{sends(0x0054)});
    // Parameter 7 is 1 + 2 + 4, Alt with Ctrl, on F7. The Ctrl code 0x5D + 7 = 0x64 is expected.
    // In the line above, 6 is 1 + 1 + 4, Shift with Ctrl, on F1, which gives the Shift code 0x54.
    EXPECT_EQ(decode_to_wire(CSI + "18;7~"), std::vector<Wire>{sends(0x0064)});
    EXPECT_EQ(decode_to_wire(win32(platform::VK_F1 + 6, 0, CTRL | ALT)), std::vector<Wire>{sends(0x0064)});
}

// The other Alt forms terminals use for the hot keys: the Linux console and rxvt.
TEST(TerminalKeys, AltFunctionKeysInOlderForms) {
    // Here Alt is an extra ESC in front of the whole sequence. It must merge into the one event
    // and not come out as a separate Esc key.
    EXPECT_EQ(decode_to_wire(ESC + CSI + "11~"), std::vector<Wire>{runs(HOTKEY_SCREEN_MENU)});
    EXPECT_EQ(decode_to_wire(ESC + CSI + "17~"), std::vector<Wire>{runs(HOTKEY_TOGGLE_SYNC)});
    // In this form the modifier parameter, 3 for Alt, stands between the O and the final letter.
    EXPECT_EQ(decode_to_wire(SS3 + "3P"), std::vector<Wire>{runs(HOTKEY_SCREEN_MENU)});
}

// A key-up is never a key: in win32-input-mode and kitty both press and release arrive.
TEST(TerminalKeys, ReleasesSendNothing) {
    // The fourth field is 0, a key-up of the A key. The character 97 is still filled in, so the
    // decision must rest on that field and not on the character.
    EXPECT_EQ(decode_to_wire(CSI + "65;0;97;0;0;1_"), std::vector<Wire>{});
    // The 3 after the colon is kitty's event type for a release. A press of this key, keypad +,
    // would run a hot key, so letting the release through would run it twice.
    EXPECT_EQ(decode_to_wire(CSI + "57413;1:3u"), std::vector<Wire>{});
}

}  // namespace
}  // namespace varnel::session
