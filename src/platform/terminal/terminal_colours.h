// How Windows attributes look on a terminal: colour pairs, or bold and reverse where colours run short.
#pragma once

#include <cstdint>
#include <vector>

namespace varnel::platform {

enum class ColourDepth : std::uint8_t {
    none,     // no colours, or too few pairs: bold and reverse only
    eight,    // bright foregrounds become bold, bright backgrounds their dark twins
    sixteen,  // every attribute exact
};

struct ColourModel {
    ColourDepth depth = ColourDepth::none;
    // A terminal with exactly as many pairs as colour combinations (64 or 256) has none to spare
    // for its own default colours, so pair 0 stands in for light grey on black and the area
    // around the grid takes that colour too.
    bool default_pair_is_grey_on_black = false;
    bool operator==(const ColourModel&) const = default;
};

ColourModel choose_colour_model(int colours, int colour_pairs);

// Windows colour nibble (1 blue, 2 green, 4 red, 8 bright) to ANSI colour number.
int ansi_colour(unsigned windows_colour);

struct CellStyle {
    int pair = 0;
    bool bold = false;
    bool reverse = false;
    bool operator==(const CellStyle&) const = default;
};

CellStyle style_for_attribute(std::uint16_t attribute, ColourModel model);

// One colour pair to define at start-up, in ANSI colour numbers.
struct PairColours {
    int pair = 0;
    int foreground = 0;
    int background = 0;
    bool operator==(const PairColours&) const = default;
};

// Every pair that style_for_attribute can name, pair 0 excepted (the terminal's own colours).
std::vector<PairColours> colour_pairs(ColourModel model);

}  // namespace varnel::platform
