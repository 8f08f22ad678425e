// How one emulated terminal cell becomes a code page 437 byte and a Windows attribute byte.
#pragma once

#include <cstdint>

namespace varnel::agent {

// The character byte for a Unicode code point: ASCII as it is, box drawing, blocks, accented
// letters and the other glyphs of code page 437 by their byte; 0 (an empty cell) as a blank;
// anything the page cannot show as '?'.
std::uint8_t cp437_byte_for(char32_t code_point);

// A cell colour as the emulator reports it.
struct CellColour {
    enum class Kind { default_colour, indexed, rgb } kind = Kind::default_colour;
    std::uint8_t index = 0;  // indexed: 0 to 255
    std::uint8_t red = 0, green = 0, blue = 0;  // rgb
};

struct CellStyle {
    CellColour foreground;
    CellColour background;
    bool bold = false;
    bool reverse = false;
};

// The 16 Windows colours: bit 0 blue, 1 green, 2 red, 3 bright.
std::uint8_t windows_colour_for_ansi(std::uint8_t ansi_index);  // 0 to 15
std::uint8_t nearest_windows_colour(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
std::uint8_t windows_colour_for_256(std::uint8_t index);

// Foreground in bits 0 to 3, background in bits 4 to 7. Default colours are light grey on
// black; bold brightens the foreground; reverse video swaps the two after that.
std::uint8_t attribute_for(const CellStyle& style);

}  // namespace varnel::agent
