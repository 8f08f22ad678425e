// Key decoder: terminal byte sequences in every input form and the Windows key events they give.
#include "platform/terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/terminal/key_decoder_limits.h"
#include "support/key_events.h"

namespace varnel::platform {

// Readable failure messages for event lists.
void PrintTo(const KeyEvent& key, std::ostream* out) {
    *out << "{" << (key.key_down ? "down" : "up") << " vk=0x" << std::hex << key.virtual_key
         << " char=0x" << int(key.ascii_char) << " state=0x" << key.control_state << std::dec
         << " repeat=" << key.repeat_count << " scan=" << key.scan_code << "}";
}

namespace {

// The expected events name the left-hand Ctrl and Alt bits because a modifier number or control
// byte does not say which side was held. Every table below relies on that choice.
constexpr std::uint32_t SHIFT = SHIFT_PRESSED;
constexpr std::uint32_t CTRL = LEFT_CTRL_PRESSED;
constexpr std::uint32_t ALT = LEFT_ALT_PRESSED;

using namespace test::keys;

// Short, for the long rows of function keys below.
KeyEvent fkey(int number, std::uint32_t state = 0) { return function_key(number, state); }

// The arguments stand in the order of the fields in a win32-input-mode sequence, not in the order
// of KeyEvent, so a row can be compared with its bytes from left to right: [65;30;97;1;0;1_ is
// win32('A', 30, 'a', true, 0, 1).
KeyEvent win32(std::uint16_t vk, std::uint16_t scan, std::uint8_t ch, bool down, std::uint32_t state,
               std::uint16_t repeat) {
    // KeyEvent is filled by position and starts with key_down and the repeat count, so the
    // arguments are reordered here. Several fields are plain integers, so swapping two of them
    // would still compile and only change what the tests expect.
    return KeyEvent{down, repeat, vk, scan, ch, state};
}

// Takes a capital 'A' to 'Z', which is also the virtual key, and derives the lower-case character:
// 'A' (0x41) gives 0x61. The state does not alter the character, so a typed capital has to be
// written out as key('Q', 'Q', SHIFT).
KeyEvent letter(char c, std::uint32_t state = 0) {
    return key(static_cast<std::uint16_t>(c), static_cast<std::uint8_t>(c - 'A' + 'a'), state);
}

// Rows fill this by position, so one that sets waits must spell out the code page before it, even
// when that is the default 437.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyEvent> events;
    // Decides the byte expected for a non-ASCII character: U+00E9 is 0x82 in code page 437, while
    // U+0416 is 0x86 in 866.
    unsigned code_page = 437;
    // The bytes end with something that only the idle flag completes (a lone ESC, say).
    bool waits = false;
};

// The span only views the string, so the string must outlive the decode call. A temporary such as
// c.bytes + "\r" passed inside the call lasts until that full expression ends. The length comes
// from size(), so a NUL byte counts as input.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the bytes in chunks of `chunk` bytes without the idle flag, keeping the leftover as a
// caller would, then flushes the rest with the idle flag set.
std::vector<KeyEvent> decode_in_chunks(const std::string& bytes, std::size_t chunk, unsigned code_page) {
    // Every read starts with what the one before left unconsumed. For ESC [ A fed one byte at a
    // time, the calls see ESC, then ESC [, then ESC [ A, and only the third can give the Up key.
    std::vector<KeyEvent> events;
    std::string pending;
    // The chunk must be at least 1, or the loop would never advance. The last chunk may be
    // shorter, since substr stops at the end of the string.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        pending += bytes.substr(at, chunk);
        // The idle flag stays false between chunks. With it set, a read that ends after ESC would
        // turn the start of a sequence into the Esc key.
        KeyDecodeResult result = decode_keys(as_bytes(pending), false, code_page);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void. After a failure the loop carries on, and erase clamps a count that is too
        // large.
        EXPECT_LE(result.consumed, pending.size());
        events.insert(events.end(), result.events.begin(), result.events.end());
        pending.erase(0, result.consumed);
        // The leftover must stay bounded after every read, not just at the end, or a caller that
        // keeps it could grow its buffer without limit on endless unfinished input.
        EXPECT_LE(pending.size(), KEY_DECODER_MAX_PENDING);
    }
    // The idle call has to use up all that is left, because nothing follows that could complete
    // it. When nothing is pending, it decodes an empty span and must report 0 consumed.
    KeyDecodeResult rest = decode_keys(as_bytes(pending), true, code_page);
    EXPECT_EQ(rest.consumed, pending.size());
    events.insert(events.end(), rest.events.begin(), rest.events.end());
    return events;
}

// Checks each row in three ways: without the idle flag for how much is consumed, through
// decode_in_chunks for the events of a busy read followed by an idle one, and in a single idle
// call. Failures are not fatal, so one bad row does not hide the rows after it.
void expect_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDecodeResult busy = decode_keys(as_bytes(c.bytes), false, c.code_page);
        // A row marked waits ends in something that cannot be decided yet, so a busy call may
        // rightly leave bytes behind. For any other row, leftover bytes would mean that a key
        // press is held back until input goes idle.
        if (!c.waits) {
            EXPECT_EQ(busy.consumed, c.bytes.size()) << "a complete sequence must not wait";
        }
        // A chunk one larger than the input delivers everything in a single read, and it stays
        // above zero even for an empty row.
        EXPECT_EQ(decode_in_chunks(c.bytes, c.bytes.size() + 1, c.code_page), c.events);
        KeyDecodeResult idle = decode_keys(as_bytes(c.bytes), true, c.code_page);
        EXPECT_EQ(idle.consumed, c.bytes.size());
        EXPECT_EQ(idle.events, c.events);
    }
}

// A std::string rather than a literal, so that the rows can join it to literals with +, which two
// plain literals do not allow.
const std::string ESC = "\033";

// The fields are virtual key, scan code, character, key down, control state and repeat count. A
// missing field counts as 0, except the repeat count, which counts as 1. The character is a
// Unicode code point and goes through the code page: 233 becomes 0x82. The state is already in
// Windows bits, so 8 is left Ctrl and 256 is ENHANCED_KEY. Values beyond 16 bits stop at 0xFFFF,
// as 70000 does for the repeat count.
std::vector<Case> win32_cases() {
    return {
        {"A letter key press carries its character and scan code", ESC + "[65;30;97;1;0;1_",
         {win32('A', 30, 'a', true, 0, 1)}},
        {"A key release is reported with key_down false", ESC + "[65;30;97;0;0;1_",
         {win32('A', 30, 'a', false, 0, 1)}},
        {"The repeat count is kept", ESC + "[40;80;0;1;256;3_", {win32(VK_DOWN, 80, 0, true, ENHANCED_KEY, 3)}},
        {"Ctrl+C carries the control byte 3", ESC + "[67;46;3;1;8;1_", {win32('C', 46, 3, true, CTRL, 1)}},
        {"Keypad * with NumLock on keeps the NumLock bit", ESC + "[106;55;42;1;32;1_",
         {win32(VK_MULTIPLY, 55, '*', true, NUMLOCK_ON, 1)}},
        {"Keypad Enter keeps ENHANCED_KEY", ESC + "[13;28;13;1;256;1_",
         {win32(VK_RETURN, 28, 13, true, ENHANCED_KEY, 1)}},
        {"Omitted parameters take their defaults", ESC + "[_", {win32(0, 0, 0, false, 0, 1)}},
        {"Empty parameters in the middle take their defaults", ESC + "[13;;13;1_",
         {win32(VK_RETURN, 0, 13, true, 0, 1)}},
        {"A non-ASCII character becomes its code-page byte", ESC + "[0;0;233;1;0;1_",
         {win32(0, 0, 0x82, true, 0, 1)}},
        {"The same character in another code page gets that page's byte", ESC + "[0;0;1046;1;16;1_",
         {win32(0, 0, 0x86, true, SHIFT, 1)}, 866},
        {"A character the code page lacks gives character 0", ESC + "[0;0;20013;1;0;1_",
         {win32(0, 0, 0, true, 0, 1)}},
        {"Huge numbers saturate instead of wrapping around", ESC + "[99999999999;0;65;1;0;70000_",
         {win32(0xFFFF, 0, 'A', true, 0, 0xFFFF)}},
        {"Press and release in one read give two events", ESC + "[27;1;27;1;0;1_" + ESC + "[27;1;27;0;0;1_",
         {win32(VK_ESCAPE, 1, 27, true, 0, 1), win32(VK_ESCAPE, 1, 27, false, 0, 1)}},
    };
}

// The modifier number is 1 plus a bit sum of Shift 1, Alt 2, Ctrl 4, Caps Lock 64 and Num Lock
// 128, so 6 is Ctrl+Shift and 129 is Num Lock alone. After a colon comes the event type: 2
// repeats, 3 releases. The first field may add a shifted key and a base layout key: 51:163 with
// Shift gives 0x9C, the pound sign in page 437, and 1092::97 takes its virtual key from 97, 'a'.
std::vector<Case> kitty_cases() {
    return {
        {"Escape is reported without ambiguity", ESC + "[27u", {key(VK_ESCAPE, 27)}},
        {"Ctrl+a gives the control byte", ESC + "[97;5u", {key('A', 1, CTRL)}},
        {"Alt+a gives the letter with Alt", ESC + "[97;3u", {key('A', 'a', ALT)}},
        {"Ctrl+Shift+a keeps both modifiers", ESC + "[97;6u", {key('A', 1, CTRL | SHIFT)}},
        {"Shift+a gives the capital letter", ESC + "[97;2u", {key('A', 'A', SHIFT)}},
        {"Shift+1 gives the shifted character of a US keyboard", ESC + "[49;2u", {key('1', '!', SHIFT)}},
        {"The shifted-key alternate wins over the US layout", ESC + "[51:163;2u", {key('3', 0x9C, SHIFT)}},
        {"Associated text gives the character", ESC + "[97;;229u", {key('A', 0x86)}},
        {"The base layout key gives the virtual key", ESC + "[1092::97;5u", {key('A', 0, CTRL)}},
        {"Caps Lock makes a capital letter", ESC + "[97;65u", {key('A', 'A', CAPSLOCK_ON)}},
        {"A release event is a key-up", ESC + "[97;1:3u", {released(key('A', 'a'))}},
        {"A repeat event is another key-down", ESC + "[97;1:2u", {key('A', 'a')}},
        {"Enter, Tab and Backspace by their codes", ESC + "[13;2u" + ESC + "[9;2u" + ESC + "[127u",
         {key(VK_RETURN, 13, SHIFT), key(VK_TAB, 9, SHIFT), key(VK_BACK, 8)}},
        {"Keypad * without the num_lock bit has no NumLock", ESC + "[57411u", {key(VK_MULTIPLY, '*')}},
        {"Keypad * with the num_lock bit has NumLock on", ESC + "[57411;129u",
         {key(VK_MULTIPLY, '*', NUMLOCK_ON)}},
        {"Keypad operators map to the keypad virtual keys", ESC + "[57413u" + ESC + "[57412u" + ESC + "[57410u",
         {key(VK_ADD, '+'), key(VK_SUBTRACT, '-'), key(VK_DIVIDE, '/')}},
        {"Keypad Enter is the enhanced Enter", ESC + "[57414u", {key(VK_RETURN, 13, ENHANCED_KEY)}},
        {"Keypad Enter with NumLock on", ESC + "[57414;129u", {key(VK_RETURN, 13, ENHANCED_KEY | NUMLOCK_ON)}},
        {"Keypad digits and decimal point", ESC + "[57399;129u" + ESC + "[57408;129u" + ESC + "[57409;129u",
         {key(VK_NUMPAD0, '0', NUMLOCK_ON), key(VK_NUMPAD9, '9', NUMLOCK_ON), key(VK_DECIMAL, '.', NUMLOCK_ON)}},
        {"Keypad navigation keys with NumLock off", ESC + "[57425u" + ESC + "[57417u",
         {key(VK_INSERT), key(VK_LEFT)}},
        {"Alt+F1 in the CSI 1;m P form", ESC + "[1;3P", {fkey(1, ALT)}},
        {"Ctrl+F5 in the CSI n;m ~ form", ESC + "[15;5~", {fkey(5, CTRL)}},
        {"An arrow key release", ESC + "[1;1:3A", {released(key(VK_UP))}},
        {"Pressing Shift alone", ESC + "[57441;2u", {key(VK_SHIFT, 0, SHIFT)}},
        {"F13 has its own virtual key", ESC + "[57376u", {key(0x7C)}},
        {"Keys without a Windows equivalent give nothing", ESC + "[57428u" + ESC + "[57444;9u", {}},
        {"The reply to the flags query gives nothing", ESC + "[?1u" + "x", {key('X', 'x')}},
        {"A key code without its mandatory number gives nothing", ESC + "[;5u", {}},
    };
}

// A plain byte does not name a key, so the expected virtual key and Shift are those of a US
// keyboard: '!' is '1' with Shift. A control byte plus 0x40 gives its character: 3 is Ctrl+C, and
// 0x1E is '^', which needs Shift on the '6' key as well. Backspace, Tab, CR and LF are exceptions
// with keys of their own. Characters outside ASCII carry virtual key 0.
std::vector<Case> legacy_text_cases() {
    return {
        {"Lower-case letters", "az", {letter('A'), letter('Z')}},
        {"Capital letters carry Shift", "Q", {key('Q', 'Q', SHIFT)}},
        {"Digits and space", "7 ", {key('7', '7'), key(VK_SPACE, ' ')}},
        {"Shifted punctuation carries Shift and the key's virtual key", "!~\"",
         {key('1', '!', SHIFT), key(VK_OEM_3, '~', SHIFT), key(VK_OEM_7, '"', SHIFT)}},
        {"Typed * + - / are main-keyboard characters, not keypad keys", "*+-/",
         {key('8', '*', SHIFT), key(VK_OEM_PLUS, '+', SHIFT), key(VK_OEM_MINUS, '-'), key(VK_OEM_2, '/')}},
        {"Unshifted punctuation", ";,.[]\\'`=",
         {key(VK_OEM_1, ';'), key(VK_OEM_COMMA, ','), key(VK_OEM_PERIOD, '.'), key(VK_OEM_4, '['),
          key(VK_OEM_6, ']'), key(VK_OEM_5, '\\'), key(VK_OEM_7, '\''), key(VK_OEM_3, '`'), key(VK_OEM_PLUS, '=')}},
        {"Control bytes are Ctrl+letter with the control byte", "\x01\x03\x1a",
         {key('A', 1, CTRL), key('C', 3, CTRL), key('Z', 26, CTRL)}},
        {"DEL and BS are Backspace", "\x7f\x08", {key(VK_BACK, 8), key(VK_BACK, 8)}},
        {"Tab, CR and LF", "\t\r\n", {key(VK_TAB, 9), key(VK_RETURN, 13), key(VK_RETURN, 13)}},
        {"NUL is Ctrl+Space", std::string(1, '\0'), {key(VK_SPACE, 0, CTRL)}},
        {"The four last control bytes are Ctrl with \\ ] ^ _", "\x1c\x1d\x1e\x1f",
         {key(VK_OEM_5, 0x1C, CTRL), key(VK_OEM_6, 0x1D, CTRL), key('6', 0x1E, CTRL | SHIFT),
          key(VK_OEM_MINUS, 0x1F, CTRL | SHIFT)}},
        {"UTF-8 text becomes code-page bytes", "\xc3\xa9\xe2\x94\x80", {key(0, 0x82), key(0, 0xC4)}},
        {"Cyrillic text in code page 866", "\xd0\x96\xd1\x8f", {key(0, 0x86), key(0, 0xEF)}, 866},
        {"A four-byte character the page lacks gives character 0", "\xf0\x9f\x98\x80", {key(0, 0)}},
        {"ESC and a character is Alt with that character", ESC + "x" + ESC + "X" + ESC + "^" + ESC + "5",
         {key('X', 'x', ALT), key('X', 'X', SHIFT | ALT), key('6', '^', SHIFT | ALT), key('5', '5', ALT)}},
        {"ESC and a control byte is Alt with that key", ESC + "\r" + ESC + "\x7f" + ESC + "\x01",
         {key(VK_RETURN, 13, ALT), key(VK_BACK, 8, ALT), key('A', 1, CTRL | ALT)}},
        {"ESC and a UTF-8 character is Alt with that character", ESC + "\xc3\xa9", {key(0, 0x82, ALT)}},
    };
}

// The same key arrives in several forms, and all must give the same event. Modifiers are again 1
// plus the bit sum, so 8 is Shift, Alt and Ctrl. The VT220 numbers have gaps: 15 is F5 but 17 is
// F6, and 21 is F10 but 23 is F11. In the Linux console form the second [ would itself be a valid
// final byte of a CSI sequence, so it must not end the sequence there.
std::vector<Case> legacy_sequence_cases() {
    return {
        {"Cursor keys in normal mode", ESC + "[A" + ESC + "[B" + ESC + "[C" + ESC + "[D",
         {key(VK_UP), key(VK_DOWN), key(VK_RIGHT), key(VK_LEFT)}},
        {"Cursor keys in application mode", ESC + "OA" + ESC + "OD" + ESC + "OH" + ESC + "OF",
         {key(VK_UP), key(VK_LEFT), key(VK_HOME), key(VK_END)}},
        {"Home, End and the keypad centre", ESC + "[H" + ESC + "[F" + ESC + "[E",
         {key(VK_HOME), key(VK_END), key(VK_CLEAR)}},
        {"Editing keys in the CSI n ~ form",
         ESC + "[1~" + ESC + "[2~" + ESC + "[3~" + ESC + "[4~" + ESC + "[5~" + ESC + "[6~" + ESC + "[7~" + ESC + "[8~",
         {key(VK_HOME), key(VK_INSERT), key(VK_DELETE), key(VK_END), key(VK_PRIOR), key(VK_NEXT), key(VK_HOME),
          key(VK_END)}},
        {"Modifier parameter: Shift, Alt, Ctrl and all three",
         ESC + "[1;2A" + ESC + "[1;3B" + ESC + "[1;5C" + ESC + "[1;8D",
         {key(VK_UP, 0, SHIFT), key(VK_DOWN, 0, ALT), key(VK_RIGHT, 0, CTRL), key(VK_LEFT, 0, SHIFT | ALT | CTRL)}},
        {"Ctrl+Page Up and Shift+Delete", ESC + "[5;5~" + ESC + "[3;2~",
         {key(VK_PRIOR, 0, CTRL), key(VK_DELETE, 0, SHIFT)}},
        {"Shift+Tab", ESC + "[Z", {key(VK_TAB, 9, SHIFT)}},
        {"F1 to F4 in the SS3 form", ESC + "OP" + ESC + "OQ" + ESC + "OR" + ESC + "OS",
         {fkey(1), fkey(2), fkey(3), fkey(4)}},
        {"F1 to F4 in the CSI form", ESC + "[P" + ESC + "[Q" + ESC + "[R" + ESC + "[S",
         {fkey(1), fkey(2), fkey(3), fkey(4)}},
        {"F1 to F5 in the VT220 form", ESC + "[11~" + ESC + "[12~" + ESC + "[13~" + ESC + "[14~" + ESC + "[15~",
         {fkey(1), fkey(2), fkey(3), fkey(4), fkey(5)}},
        {"F6 to F12 in the VT220 form",
         ESC + "[17~" + ESC + "[18~" + ESC + "[19~" + ESC + "[20~" + ESC + "[21~" + ESC + "[23~" + ESC + "[24~",
         {fkey(6), fkey(7), fkey(8), fkey(9), fkey(10), fkey(11), fkey(12)}},
        {"F1 to F5 in the Linux console form", ESC + "[[A" + ESC + "[[B" + ESC + "[[C" + ESC + "[[D" + ESC + "[[E",
         {fkey(1), fkey(2), fkey(3), fkey(4), fkey(5)}},
        {"Alt+F1 to Alt+F6, the hot keys, in the xterm form",
         ESC + "[1;3P" + ESC + "[1;3Q" + ESC + "[1;3R" + ESC + "[1;3S" + ESC + "[15;3~" + ESC + "[17;3~",
         {fkey(1, ALT), fkey(2, ALT), fkey(3, ALT), fkey(4, ALT), fkey(5, ALT), fkey(6, ALT)}},
        {"Modified F1 in the old SS3 forms", ESC + "O3P" + ESC + "O1;2Q", {fkey(1, ALT), fkey(2, SHIFT)}},
        {"Shift+F1 and Ctrl+Shift+F12 in the xterm form", ESC + "[1;2P" + ESC + "[24;6~",
         {fkey(1, SHIFT), fkey(12, CTRL | SHIFT)}},
        {"rxvt Alt prefix before a function key", ESC + ESC + "[11~" + ESC + ESC + "[17~",
         {fkey(1, ALT), fkey(6, ALT)}},
        {"rxvt Alt prefix before an application cursor key", ESC + ESC + "OA", {key(VK_UP, 0, ALT)}},
        {"rxvt suffixes: $ Shift, ^ Ctrl, @ Ctrl+Shift", ESC + "[2$" + ESC + "[11^" + ESC + "[3@",
         {key(VK_INSERT, 0, SHIFT), fkey(1, CTRL), key(VK_DELETE, 0, CTRL | SHIFT)}},
        {"rxvt shifted arrows and Ctrl arrows", ESC + "[a" + ESC + "[d" + ESC + "Ob" + ESC + "Oc",
         {key(VK_UP, 0, SHIFT), key(VK_LEFT, 0, SHIFT), key(VK_DOWN, 0, CTRL), key(VK_RIGHT, 0, CTRL)}},
        {"rxvt F13 to F20 are Shift+F3 to Shift+F10", ESC + "[25~" + ESC + "[29~" + ESC + "[34~",
         {fkey(3, SHIFT), fkey(6, SHIFT), fkey(10, SHIFT)}},
        {"xterm modifyOtherKeys gives the character with its modifiers", ESC + "[27;5;97~",
         {key('A', 1, CTRL)}},
    };
}

// For the operators, digits, point, comma and Enter, the final letter is the character plus 0x40:
// '*' (0x2A) is j, '5' (0x35) is u and CR is M. X for '=' does not follow that rule. The virtual
// keys are those of the keypad, unlike a typed '*', which is Shift+8; only '=' uses a
// main-keyboard key.
std::vector<Case> keypad_cases() {
    return {
        {"Application keypad operators are keypad keys without NumLock",
         ESC + "Oj" + ESC + "Ok" + ESC + "Om" + ESC + "Oo",
         {key(VK_MULTIPLY, '*'), key(VK_ADD, '+'), key(VK_SUBTRACT, '-'), key(VK_DIVIDE, '/')}},
        {"Application keypad Enter is the enhanced Enter", ESC + "OM", {key(VK_RETURN, 13, ENHANCED_KEY)}},
        {"Application keypad digits", ESC + "Op" + ESC + "Ou" + ESC + "Oy",
         {key(VK_NUMPAD0, '0'), key(VK_NUMPAD0 + 5, '5'), key(VK_NUMPAD9, '9')}},
        {"Application keypad decimal point, separator and equals", ESC + "On" + ESC + "Ol" + ESC + "OX",
         {key(VK_DECIMAL, '.'), key(VK_SEPARATOR, ','), key(VK_OEM_PLUS, '=')}},
        {"A modified keypad operator keeps its modifier", ESC + "O5j", {key(VK_MULTIPLY, '*', CTRL)}},
    };
}

// Many rows put an ordinary key after the dropped part, to show that decoding picks up at the
// right byte. A byte that breaks a sequence is not part of it: in "\xc3(" only the lead byte is
// lost and '(' is still typed. When editing rows, note that a hexadecimal digit straight after a
// \x escape would become part of that escape.
std::vector<Case> dropped_cases() {
    return {
        {"Bracketed paste markers are dropped, the text between is typed", ESC + "[200~hi" + ESC + "[201~",
         {letter('H'), letter('I')}},
        {"A cursor position report is no key", ESC + "[24;80R" + "x", {letter('X')}},
        {"Device attributes and mode reports are no keys", ESC + "[?64;1;2c" + ESC + "[?9001;2$y" + ESC + "[>1;2c",
         {}},
        {"Focus reports and unknown finals are dropped", ESC + "[I" + ESC + "[O" + ESC + "[5z" + "b", {letter('B')}},
        {"Unknown CSI n ~ numbers are dropped", ESC + "[99~" + ESC + "[16~", {}},
        {"Intermediate bytes make a sequence unknown", ESC + "[1 q" + "a", {letter('A')}},
        {"An OSC reply ended by ST is dropped", ESC + "]l my title" + ESC + "\\x", {letter('X')}},
        {"An OSC reply ended by BEL is dropped", ESC + "]11;rgb:0000/0000/0000\x07y", {letter('Y')}},
        {"DCS and APC replies are dropped", ESC + "P1$r0m" + ESC + "\\" + ESC + "_Gi=1;OK" + ESC + "\\", {}},
        {"A string aborted by a new sequence loses only itself", ESC + "]abc" + ESC + "[A", {key(VK_UP)}},
        {"A string aborted by a control byte loses only itself", ESC + "]abc\r", {key(VK_RETURN, 13)}},
        {"ESC ] followed by a control byte is Alt+]", ESC + "]\r", {key(VK_OEM_6, ']', ALT), key(VK_RETURN, 13)}},
        {"ESC ESC before a plain key is Esc then Alt with the key", ESC + ESC + "a",
         {key(VK_ESCAPE, 27), key('A', 'a', ALT)}},
        {"ESC ESC before an unknown sequence is Esc", ESC + ESC + "[200~", {key(VK_ESCAPE, 27)}},
        {"ESC ESC before a win32 event is Esc and the event", ESC + ESC + "[65;30;97;1;0;1_",
         {key(VK_ESCAPE, 27), win32('A', 30, 'a', true, 0, 1)}},
        {"A CSI broken by a control byte drops the broken part", ESC + "[1;\r", {key(VK_RETURN, 13)}},
        {"ESC [ followed by a control byte is Alt+[", ESC + "[\r", {key(VK_OEM_4, '[', ALT), key(VK_RETURN, 13)}},
        {"ESC O followed by a control byte is Alt+O", ESC + "O\t", {key('O', 'O', SHIFT | ALT), key(VK_TAB, 9)}},
        {"A Linux console form with an unknown letter is dropped", ESC + "[[Zq", {letter('Q')}},
        {"Invalid UTF-8 lead and stray continuation bytes are dropped", "\xff\x80\xc0\xafok",
         {letter('O'), letter('K')}},
        {"A broken UTF-8 sequence loses only its own bytes", "\xc3(\xe2\x82z", {key('9', '(', SHIFT), letter('Z')}},
        {"Overlong forms and surrogates are dropped", "\xe0\x80\xaf\xed\xa0\x80!", {key('1', '!', SHIFT)}},
    };
}

// Each row ends undecided and sets waits. When input goes idle, an introducer on its own is read
// as Alt with its character, so ESC [ is Alt+[. Once a parameter or text has followed, as in ESC
// [1;5, the user cannot have meant that key and the whole piece is dropped.
std::vector<Case> idle_cases() {
    return {
        {"A lone ESC is the Esc key once input is idle", ESC, {key(VK_ESCAPE, 27)}, 437, true},
        {"Text before a lone ESC is decoded at once", "ab" + ESC, {letter('A'), letter('B'), key(VK_ESCAPE, 27)},
         437, true},
        {"Two ESCs are two Esc keys", ESC + ESC, {key(VK_ESCAPE, 27), key(VK_ESCAPE, 27)}, 437, true},
        {"ESC [ alone is Alt+[", ESC + "[", {key(VK_OEM_4, '[', ALT)}, 437, true},
        {"ESC O alone is Alt+O", ESC + "O", {key('O', 'O', SHIFT | ALT)}, 437, true},
        {"ESC ] alone is Alt+]", ESC + "]", {key(VK_OEM_6, ']', ALT)}, 437, true},
        {"ESC [ [ alone is Alt+[ and [", ESC + "[[", {key(VK_OEM_4, '[', ALT), key(VK_OEM_4, '[')}, 437, true},
        {"An unfinished CSI is dropped", ESC + "[1;5", {}, 437, true},
        {"An unfinished SS3 with a modifier is dropped", ESC + "O5", {}, 437, true},
        {"An unfinished string is dropped", ESC + "]l title", {}, 437, true},
        {"An unfinished UTF-8 character is dropped", "a\xe2\x94", {letter('A')}, 437, true},
        {"ESC and an unfinished UTF-8 character is Esc", ESC + "\xe2\x94", {key(VK_ESCAPE, 27)}, 437, true},
        {"ESC ESC and an unfinished CSI is Esc and Alt+[", ESC + ESC + "[", {key(VK_ESCAPE, 27),
         key(VK_OEM_4, '[', ALT)}, 437, true},
    };
}

// The split-read and next-key tests run over this list, so a table left out of it would be checked
// by its own test only.
std::vector<std::vector<Case>> all_tables() {
    return {win32_cases(),  kitty_cases(),   legacy_text_cases(), legacy_sequence_cases(),
            keypad_cases(), dropped_cases(), idle_cases()};
}

TEST(KeyDecoderWin32InputMode, GivesTheExactWindowsEvents) { expect_table(win32_cases()); }

TEST(KeyDecoderKitty, GivesKeysModifiersAndEventTypes) { expect_table(kitty_cases()); }

TEST(KeyDecoderLegacy, GivesTextControlBytesAndAltKeys) { expect_table(legacy_text_cases()); }

TEST(KeyDecoderLegacy, GivesCursorEditingAndFunctionKeysInEveryForm) { expect_table(legacy_sequence_cases()); }

TEST(KeyDecoderLegacy, GivesApplicationKeypadKeys) { expect_table(keypad_cases()); }

TEST(KeyDecoderGarbage, DropsRepliesUnknownAndBrokenSequences) { expect_table(dropped_cases()); }

// The check for complete consumption in a busy call is skipped for these rows, so the two decodes
// that end with the idle flag carry this test.
TEST(KeyDecoderIdle, CompletesWhatIsUnfinishedOnceInputIsIdle) { expect_table(idle_cases()); }

// Events must not depend on where a read happens to end. Chunks of 1 stop after every byte, while
// chunks of 3 can also hold the end of one sequence together with the start of the next.
TEST(KeyDecoderSplitReads, OneByteAtATimeGivesTheSameEvents) {
    for (const auto& table : all_tables()) {
        for (const Case& c : table) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(decode_in_chunks(c.bytes, 1, c.code_page), c.events);
            EXPECT_EQ(decode_in_chunks(c.bytes, 3, c.code_page), c.events);
        }
    }
}

// A sequence that swallowed the byte after it would eat the user's next key.
TEST(KeyDecoderSplitReads, NoSequenceSwallowsTheNextKey) {
    for (const auto& table : all_tables()) {
        for (const Case& c : table) {
            // Here the added CR would join the unfinished input instead of following it: a lone
            // ESC and CR is Alt+Enter, not Esc and then Enter.
            if (c.waits) continue;
            SCOPED_TRACE(c.name);
            std::vector<KeyEvent> expected = c.events;
            // CR is a control byte, so it can never be a valid part of the sequence before it and
            // must come out as a separate Enter.
            expected.push_back(key(VK_RETURN, 13));
            KeyDecodeResult result = decode_keys(as_bytes(c.bytes + "\r"), false, c.code_page);
            // The + 1 is the CR. It must be decoded in this same busy call, without waiting for
            // idle input.
            EXPECT_EQ(result.consumed, c.bytes.size() + 1);
            EXPECT_EQ(result.events, expected);
        }
    }
}

TEST(KeyDecoderIdle, LoneEscapeWaitsUntilInputIsIdle) {
    const std::string bytes = ESC;
    KeyDecodeResult busy = decode_keys(as_bytes(bytes), false);
    // Zero consumed tells the caller to keep the ESC and offer it again, since the next read may
    // make it the start of an arrow key or an Alt combination.
    EXPECT_EQ(busy.consumed, 0u);
    EXPECT_TRUE(busy.events.empty());

    KeyDecodeResult idle = decode_keys(as_bytes(bytes), true);
    EXPECT_EQ(idle.consumed, 1u);
    EXPECT_EQ(idle.events, std::vector<KeyEvent>{key(VK_ESCAPE, 27)});
}

// Of the six bytes, the two letters are consumed and reported at once, and the four from ESC on
// stay with the caller. Holding back the letters too would delay typed text whenever a read ends
// inside a sequence.
TEST(KeyDecoderIdle, UnfinishedTailIsLeftForTheNextRead) {
    const std::string bytes = "ab" + ESC + "[1;";
    KeyDecodeResult busy = decode_keys(as_bytes(bytes), false);
    EXPECT_EQ(busy.consumed, 2u);
    EXPECT_EQ(busy.events, (std::vector<KeyEvent>{letter('A'), letter('B')}));
}

// Over-long sequences are cut at their limit whatever the split of the reads, so the bytes
// after the cut are decoded afresh.
TEST(KeyDecoderGarbage, OverlongSequencesAreCutAtTheirLimit) {
    // The body is one byte over the limit, so the sequence is given up before x arrives. Below the
    // limit, x would be taken as the final byte and no key would come out. The digits must vanish
    // with the sequence instead of being typed.
    const std::string long_csi = ESC + "[" + std::string(KEY_DECODER_MAX_CSI_BODY + 1, '1') + "x";
    KeyDecodeResult csi = decode_keys(as_bytes(long_csi), false);
    EXPECT_EQ(csi.consumed, long_csi.size());
    EXPECT_EQ(csi.events, std::vector<KeyEvent>{letter('X')});
    // With one byte per read, the cut has to fall at the same place as in a single read, or some
    // of the digits would show up as keys.
    EXPECT_EQ(decode_in_chunks(long_csi, 1, 437), std::vector<KeyEvent>{letter('X')});

    // This limit counts the whole sequence, introducer included: 2 bytes of ESC ] and
    // KEY_DECODER_MAX_STRING - 2 letters fill it exactly, so x is the first byte beyond it.
    const std::string long_string = ESC + "]" + std::string(KEY_DECODER_MAX_STRING - 2, 'a') + "x";
    KeyDecodeResult string = decode_keys(as_bytes(long_string), false);
    EXPECT_EQ(string.consumed, long_string.size());
    EXPECT_EQ(string.events, std::vector<KeyEvent>{letter('X')});
    EXPECT_EQ(decode_in_chunks(long_string, 1, 437), std::vector<KeyEvent>{letter('X')});

    // An SS3 sequence accepts digits as a modifier, so without a limit of its own the run of
    // digits would go on and x would be swallowed as its final byte.
    const std::string long_ss3 = ESC + "O" + std::string(9, '1') + "x";
    EXPECT_EQ(decode_in_chunks(long_ss3, 1, 437), std::vector<KeyEvent>{letter('X')});

    // Just within the limits: still waiting for the rest.
    const std::string waiting_csi = ESC + "[" + std::string(KEY_DECODER_MAX_CSI_BODY, ';');
    // Exactly KEY_DECODER_MAX_CSI_BODY body bytes are still allowed, so nothing is consumed yet.
    // With the case above, this pins the limit from both sides.
    EXPECT_EQ(decode_keys(as_bytes(waiting_csi), false).consumed, 0u);
    // Adds up to exactly KEY_DECODER_MAX_STRING bytes: 2 for the introducer, the letters, and a
    // last ESC. That ESC may be the first half of the terminator ESC \, so the decoder has to wait
    // for one more byte.
    const std::string waiting_string = ESC + "]" + std::string(KEY_DECODER_MAX_STRING - 3, 'a') + ESC;
    EXPECT_EQ(decode_keys(as_bytes(waiting_string), false).consumed, 0u);
}

// Random bytes drawn mostly from the characters that make up sequences.
std::string random_garbage(std::mt19937& random, std::size_t length) {
    // Repeated characters raise their odds: ESC and [ come up often enough to start many
    // sequences. The high bytes give UTF-8 leads, continuations and an invalid byte. NUL is
    // appended as a string of its own, because construction from a literal stops at the first NUL.
    static const std::string alphabet = std::string("\033\033\033[[O];:;~u_$^@?PABRZjM0123456789\x07\\\r\x7f") +
                                        std::string(1, '\0') + "\xc3\xe2\xf0\x80\xbf\xff";
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
        // One byte in four, on average, is drawn from all 256 values, so bytes outside the
        // alphabet turn up inside sequences too.
        bool any_byte = random() % 4 == 0;
        bytes += any_byte ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    return bytes;
}

TEST(KeyDecoderGarbage, RandomBytesNeverStallTheDecoder) {
    // The seed is fixed, and the C++ standard defines the output of mt19937. Taking remainders
    // instead of using a library distribution keeps the input the same on every platform, so the
    // round number in a failure is enough to reproduce it.
    std::mt19937 random(20240611);
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        // Lengths run from 0 to 199, so empty input is covered as well.
        const std::string bytes = random_garbage(random, random() % 200);
        KeyDecodeResult idle = decode_keys(as_bytes(bytes), true, round % 2 ? 437 : 866);
        // ASSERT stops at the first bad round, so the trace shows one round and not thousands of
        // follow-on failures.
        ASSERT_EQ(idle.consumed, bytes.size());

        KeyDecodeResult busy = decode_keys(as_bytes(bytes), false);
        ASSERT_LE(busy.consumed, bytes.size());
        // Even for garbage, the part held back must fit the pending limit that callers size their
        // buffer by.
        ASSERT_LE(bytes.size() - busy.consumed, KEY_DECODER_MAX_PENDING);
        // What is left is only ever the start of one sequence: it gives nothing yet.
        const std::string rest = bytes.substr(busy.consumed);
        // If a second call could consume some of the rest, the first would have stopped too early
        // and left a key waiting without need. An empty rest also gives 0.
        ASSERT_EQ(decode_keys(as_bytes(rest), false).consumed, 0u);

        // Any split of the reads gives what one read gives.
        ASSERT_EQ(decode_in_chunks(bytes, 1 + random() % 7, 437), decode_keys(as_bytes(bytes), true, 437).events);
    }
}

}  // namespace
}  // namespace varnel::platform
