// Tables from PC keyboard codes to xterm input sequences.
#include "agent/server/key_input.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/code_page.h"

namespace varnel::agent {

namespace {

constexpr char ESC = '\x1b';

struct ScanKey {
    std::uint8_t scan;
    std::string_view sequence;
};

// Keys without a character, as the client's key table codes them.
constexpr ScanKey SCAN_KEYS[] = {
    {0x48, "\x1b[A"}, {0x50, "\x1b[B"}, {0x4D, "\x1b[C"}, {0x4B, "\x1b[D"},
    {0x47, "\x1b[H"}, {0x4F, "\x1b[F"},
    {0x49, "\x1b[5~"}, {0x51, "\x1b[6~"}, {0x52, "\x1b[2~"}, {0x53, "\x1b[3~"},
    {0x7C, "\x1b[5;5~"}, {0x7D, "\x1b[6;5~"},  // Ctrl+Page Up, Ctrl+Page Down
    {0x0F, "\x1b[Z"},                          // Shift+Tab
    {0x85, "\x1b[23~"}, {0x86, "\x1b[24~"},    // F11, F12
    // Ctrl with the cursor keys, as PC keyboards code them.
    {0x73, "\x1b[1;5D"}, {0x74, "\x1b[1;5C"}, {0x8D, "\x1b[1;5A"}, {0x91, "\x1b[1;5B"},
    {0x77, "\x1b[1;5H"}, {0x75, "\x1b[1;5F"},
};

// F1 to F10 without modifiers; the SS3 forms for F1 to F4, as xterm sends them.
constexpr std::array<std::string_view, 10> FUNCTION_KEYS = {
    "\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[15~",
    "\x1b[17~", "\x1b[18~", "\x1b[19~", "\x1b[20~", "\x1b[21~",
};

// The four blocks of F1 to F10: plain, Shift, Ctrl, Alt; with xterm's modifier parameter.
struct FunctionBlock {
    std::uint8_t first_scan;
    char modifier;  // '1' for none
};
constexpr FunctionBlock FUNCTION_BLOCKS[] = {
    {0x3B, '1'}, {0x54, '2'}, {0x5E, '5'}, {0x68, '3'},
};

// Alt with a letter: the scan code of the letter's key and no character.
constexpr std::string_view ALT_LETTER_ROWS[] = {
    "qwertyuiop",  // from 0x10
    "asdfghjkl",   // from 0x1E
    "zxcvbnm",     // from 0x2C
};
constexpr std::uint8_t ALT_LETTER_ROW_STARTS[] = {0x10, 0x1E, 0x2C};

// "ESC [ 1 5 ~" with modifier m becomes "ESC [ 1 5 ; m ~"; "ESC O P" becomes "ESC [ 1 ; m P".
std::string with_modifier(std::string_view plain, char modifier) {
    if (modifier == '1') return std::string(plain);
    if (plain[1] == 'O') return std::string("\x1b[1;") + modifier + plain[2];
    std::string sequence(plain.substr(0, plain.size() - 1));
    return sequence + ';' + modifier + '~';
}

std::string function_key(std::uint8_t scan) {
    for (const auto& block : FUNCTION_BLOCKS) {
        if (scan >= block.first_scan && scan < block.first_scan + FUNCTION_KEYS.size()) {
            return with_modifier(FUNCTION_KEYS[scan - block.first_scan], block.modifier);
        }
    }
    return {};
}

std::string alt_letter(std::uint8_t scan) {
    for (std::size_t row = 0; row < std::size(ALT_LETTER_ROWS); ++row) {
        const std::size_t offset = static_cast<std::size_t>(scan - ALT_LETTER_ROW_STARTS[row]);
        if (scan >= ALT_LETTER_ROW_STARTS[row] && offset < ALT_LETTER_ROWS[row].size()) {
            return std::string{ESC, ALT_LETTER_ROWS[row][offset]};
        }
    }
    return {};
}

std::string scan_key(std::uint8_t scan) {
    auto found = std::ranges::find(SCAN_KEYS, scan, &ScanKey::scan);
    if (found != std::end(SCAN_KEYS)) return std::string(found->sequence);
    if (auto sequence = function_key(scan); !sequence.empty()) return sequence;
    return alt_letter(scan);
}

std::string character_key(std::uint8_t character) {
    switch (character) {
    case 0x08: return "\x7f";  // Backspace: terminals send DEL
    case 0x0D: return "\r";
    default: break;
    }
    if (character < 0x80) return std::string(1, static_cast<char>(character));
    static const platform::CodePageGlyphs glyphs(437);
    return platform::utf8_encode(glyphs.glyph(character));
}

}  // namespace

std::string terminal_input_for_key(std::uint16_t key_code) {
    const auto character = static_cast<std::uint8_t>(key_code >> 8);
    const auto scan = static_cast<std::uint8_t>(key_code & 0xFF);
    if (character != 0) return character_key(character);
    return scan_key(scan);
}

}  // namespace varnel::agent
