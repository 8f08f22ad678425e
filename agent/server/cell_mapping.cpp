// Character and colour tables from the emulator's cells to the client's screen bytes.
#include "agent/server/cell_mapping.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/code_page.h"

namespace varnel::agent {

namespace {

constexpr std::uint8_t UNMAPPABLE = '?';
constexpr std::uint8_t DEFAULT_FOREGROUND = 7;  // light grey
constexpr std::uint8_t DEFAULT_BACKGROUND = 0;  // black
constexpr std::uint8_t BRIGHT = 8;

// ANSI numbers red as 1 and blue as 4; Windows the other way round.
constexpr std::array<std::uint8_t, 8> WINDOWS_FOR_ANSI = {0, 4, 2, 6, 1, 5, 3, 7};

struct Rgb {
    int red, green, blue;
};

// The classic palette of the Windows console, indexed by the Windows colour number.
constexpr std::array<Rgb, 16> WINDOWS_PALETTE = {{
    {0, 0, 0}, {0, 0, 128}, {0, 128, 0}, {0, 128, 128},
    {128, 0, 0}, {128, 0, 128}, {128, 128, 0}, {192, 192, 192},
    {128, 128, 128}, {0, 0, 255}, {0, 255, 0}, {0, 255, 255},
    {255, 0, 0}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255},
}};

// The reverse of the code page's glyph table, built once from the same table the client draws with.
const std::unordered_map<char32_t, std::uint8_t>& cp437_bytes() {
    // Built on the first call that gets past the ASCII shortcut in cp437_byte_for, then shared by
    // all later lookups.
    static const auto table = [] {
        std::unordered_map<char32_t, std::uint8_t> bytes;
        const platform::CodePageGlyphs glyphs(437);
        // Counts down so that when two bytes share a glyph, the lower byte is written last and
        // wins. Byte 0 is left out.
        for (int byte = 255; byte >= 1; --byte) {
            bytes[glyphs.glyph(static_cast<unsigned char>(byte))] = static_cast<std::uint8_t>(byte);
        }
        // Written after the glyphs so that printable ASCII always maps to itself, in agreement
        // with the shortcut in cp437_byte_for.
        for (char32_t ascii = 32; ascii < 127; ++ascii) bytes[ascii] = static_cast<std::uint8_t>(ascii);
        return bytes;
    }();
    return table;
}

// Needs an index of 16 or more, since a lower one would give a negative cube position;
// windows_colour_for_256 handles those first.
Rgb rgb_of_256(std::uint8_t index) {
    if (index >= 232) {
        // The grey ramp: 232 gives level 8 and 255 gives 238.
        const int level = 8 + 10 * (index - 232);
        return {level, level, level};
    }
    static constexpr int CUBE_LEVELS[] = {0, 95, 135, 175, 215, 255};
    // The offset is a three-digit base-6 number, red first: 208 gives 192, digits 5, 2, 0, so
    // {255, 135, 0}.
    const int cube = index - 16;
    return {CUBE_LEVELS[cube / 36], CUBE_LEVELS[(cube / 6) % 6], CUBE_LEVELS[cube % 6]};
}

std::uint8_t windows_colour(const CellColour& colour, std::uint8_t default_colour) {
    switch (colour.kind) {
    case CellColour::Kind::indexed: return windows_colour_for_256(colour.index);
    case CellColour::Kind::rgb: return nearest_windows_colour(colour.red, colour.green, colour.blue);
    default: return default_colour;
    }
}

}  // namespace

std::uint8_t cp437_byte_for(char32_t code_point) {
    if (code_point == 0) return ' ';
    if (code_point >= 32 && code_point < 127) return static_cast<std::uint8_t>(code_point);  // most cells
    const auto& table = cp437_bytes();
    auto found = table.find(code_point);
    return found == table.end() ? UNMAPPABLE : found->second;
}

// Only the low three bits go through the table; the bright bit has the same place in both
// numberings. ANSI 9 becomes 4 | 8 = 12.
std::uint8_t windows_colour_for_ansi(std::uint8_t ansi_index) {
    return static_cast<std::uint8_t>(WINDOWS_FOR_ANSI[ansi_index & 7] | (ansi_index & BRIGHT));
}

// Compares squared distances, which keep the same order without a root. On a tie the lower colour
// number wins: {64, 64, 64} is equally far from 0 and 8 and gives 0.
std::uint8_t nearest_windows_colour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    auto distance = [&](const Rgb& c) {
        return (c.red - red) * (c.red - red) + (c.green - green) * (c.green - green) +
               (c.blue - blue) * (c.blue - blue);
    };
    auto nearest = std::ranges::min_element(WINDOWS_PALETTE, {}, distance);
    return static_cast<std::uint8_t>(nearest - WINDOWS_PALETTE.begin());
}

std::uint8_t windows_colour_for_256(std::uint8_t index) {
    if (index < 16) return windows_colour_for_ansi(index);
    const Rgb rgb = rgb_of_256(index);
    return nearest_windows_colour(static_cast<std::uint8_t>(rgb.red), static_cast<std::uint8_t>(rgb.green),
                                  static_cast<std::uint8_t>(rgb.blue));
}

std::uint8_t attribute_for(const CellStyle& style) {
    std::uint8_t foreground = windows_colour(style.foreground, DEFAULT_FOREGROUND);
    std::uint8_t background = windows_colour(style.background, DEFAULT_BACKGROUND);
    // Setting the bit leaves an already bright colour unchanged; the default 7 becomes 15.
    if (style.bold) foreground |= BRIGHT;
    // Comes after bold, so the brightness moves to the background: bold reversed default colours
    // give 0xF0.
    if (style.reverse) std::swap(foreground, background);
    return static_cast<std::uint8_t>(background << 4 | foreground);
}

}  // namespace varnel::agent
