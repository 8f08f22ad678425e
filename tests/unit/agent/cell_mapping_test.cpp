// Emulator cells to code page 437 bytes and Windows attributes.
#include "agent/server/cell_mapping.h"

#include <gtest/gtest.h>

namespace varnel::agent {
namespace {

// Checks the two conversions that turn a terminal cell into a Windows console cell, one for its
// character and one for its style. Both tests walk a local table with EXPECT_EQ, so a failing row
// is reported and the rest still run. The colour helpers between them only shorten the style rows.
TEST(CellMapping, CharactersBecomeCodePage437Bytes) {
    struct Case {
        char32_t code_point;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {U'A', 'A'},     {U' ', ' '},     {0, ' '},           // an empty cell is a blank
        {U'\u250C', 0xDA}, {U'\u2500', 0xC4}, {U'\u2551', 0xBA},  // box drawing
        {U'\u2588', 0xDB}, {U'\u2591', 0xB0},                   // blocks
        {U'\u00E9', 0x82}, {U'\u00FC', 0x81},                   // accented letters
        {U'\u263A', 0x01},                                      // a classic glyph below 32
        {U'\u4E2D', '?'},  {U'\u20AC', '?'},                    // not on the page
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp437_byte_for(c.code_point), c.byte) << std::hex << static_cast<unsigned>(c.code_point);
    }
}

CellColour indexed(std::uint8_t index) { return {CellColour::Kind::indexed, index}; }
CellColour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {CellColour::Kind::rgb, 0, r, g, b};
}

TEST(CellMapping, StylesBecomeWindowsAttributes) {
    struct Case {
        const char* name;
        CellStyle style;
        std::uint8_t attribute;
    };
    // The background sits in the high four bits, the foreground in the low four. ANSI has red in
    // bit 0 and blue in bit 2, Windows the reverse, so ANSI 1 on 4 gives 0x14. In the reverse row,
    // bold first turns red 1 into 9, Windows 0xC, and the swap gives 0xC0; swapping first would
    // give 0x48.
    const Case cases[] = {
        {"defaults are grey on black", {}, 0x07},
        {"ANSI red on blue swaps the red and blue bits", {indexed(1), indexed(4)}, 0x14},
        {"ANSI cyan is Windows 3, brown is 6", {indexed(6), indexed(3)}, 0x63},
        {"bright ANSI colours keep the bright bit", {indexed(9), indexed(12)}, 0x9C},
        {"bold brightens the foreground", {indexed(2), {}, true}, 0x0A},
        {"reverse swaps after bold", {indexed(1), indexed(0), true, true}, 0xC0},
        {"256-colour pure red is bright red", {indexed(196), {}}, 0x0C},
        {"256-colour grey ramp dark end is black", {indexed(232), {}}, 0x00},
        {"RGB near white is white", {rgb(250, 250, 250), {}}, 0x0F},
        {"RGB dark blue is blue", {rgb(0, 0, 120), {}}, 0x01},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attribute_for(c.style), c.attribute) << c.name;
    }
}

}  // namespace
}  // namespace varnel::agent
