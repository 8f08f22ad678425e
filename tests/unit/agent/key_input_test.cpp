// KEY codes back into terminal input: one row per key the client can send.
#include "agent/server/key_input.h"

#include <gtest/gtest.h>

namespace varnel::agent {
namespace {

// Runs a table of 16-bit key codes through terminal_input_for_key and compares the bytes a
// terminal program would read. An empty input means the code produces nothing. Rows are
// independent, and the name identifies a failing one.
struct KeyCase {
    const char* name;
    std::uint16_t code;
    const char* input;
};

// A character key has its code page 437 byte in the high half, as in 0x6100 for "a"; a zero high
// half leaves the key to the low one. Modified sequences carry 1 plus Shift 1, Alt 2 or Ctrl 4, so
// Ctrl+F5 ends in ";5~". Split a literal where a hex digit follows \x1b, or the escape swallows
// it.
const KeyCase key_cases[] = {
    {"letter", 0x6100, "a"},
    {"space", 0x2000, " "},
    {"Ctrl+C", 0x0300, "\x03"},
    {"Enter", 0x0D00, "\r"},
    {"Backspace sends DEL", 0x0800, "\x7f"},
    {"Tab", 0x0900, "\t"},
    {"Shift+Tab", 0x000F, "\x1b[Z"},
    {"Escape", 0x1B00, "\x1b"},
    {"Up", 0x0048, "\x1b[A"},
    {"Down", 0x0050, "\x1b[B"},
    {"Right", 0x004D, "\x1b[C"},
    {"Left", 0x004B, "\x1b[D"},
    {"Home", 0x0047, "\x1b[H"},
    {"End", 0x004F, "\x1b[F"},
    {"Page Up", 0x0049, "\x1b[5~"},
    {"Page Down", 0x0051, "\x1b[6~"},
    {"Ctrl+Page Up", 0x007C, "\x1b[5;5~"},
    {"Insert", 0x0052, "\x1b[2~"},
    {"Delete", 0x0053, "\x1b[3~"},
    {"F1", 0x003B, "\x1bOP"},
    {"F4", 0x003E, "\x1bOS"},
    {"F5", 0x003F, "\x1b[15~"},
    {"F10", 0x0044, "\x1b[21~"},
    {"F11", 0x0085, "\x1b[23~"},
    {"F12", 0x0086, "\x1b[24~"},
    {"Shift+F1", 0x0054, "\x1b[1;2P"},
    {"Ctrl+F5", 0x0062, "\x1b[15;5~"},
    {"Alt+F7", 0x006E, "\x1b[18;3~"},
    {"Alt+Q", 0x0010, "\x1bq"},
    {"Alt+M", 0x0032, "\x1bm"},
    {"code page 437 box corner as UTF-8", 0xDA00, "\xe2\x94\x8c"},
    {"accented letter as UTF-8", 0x8200, "\xc3\xa9"},
    {"no key has this code", 0x00FE, ""},
    {"the locally handled marker", 0x00FF, ""},
};

TEST(KeyInput, EveryKeyBecomesItsTerminalInput) {
    for (const auto& c : key_cases) {
        EXPECT_EQ(terminal_input_for_key(c.code), c.input) << c.name;
    }
}

}  // namespace
}  // namespace varnel::agent
