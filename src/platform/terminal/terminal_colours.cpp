// Windows attribute nibbles to ANSI colour pairs, with the fallbacks for poorer terminals.
#include "platform/terminal/terminal_colours.h"

namespace varnel::platform {
namespace {

// Windows puts blue in bit 0 and red in bit 2; ANSI the other way round.
constexpr int ANSI_OF_WINDOWS[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

constexpr int LIGHT_GREY = 7;

int colour_count(ColourDepth depth) { return depth == ColourDepth::sixteen ? 16 : 8; }

// Pair 0 is the terminal's default colours; the combinations fill the pairs above it, unless
// there is no pair to spare, when light grey on black takes pair 0 and gives its slot to black
// on black.
int pair_for(int foreground, int background, ColourModel model) {
    int index = background * colour_count(model.depth) + foreground;
    if (!model.default_pair_is_grey_on_black) return index + 1;
    if (index == LIGHT_GREY) return 0;
    if (index == 0) return LIGHT_GREY;
    return index;
}

bool is_light(unsigned windows_colour) { return windows_colour == 7 || windows_colour >= 9; }

CellStyle monochrome_style(unsigned foreground, unsigned background) {
    bool reverse = is_light(background) && !is_light(foreground);
    return {0, !reverse && foreground >= 8, reverse};
}

}  // namespace

ColourModel choose_colour_model(int colours, int colour_pairs) {
    for (ColourDepth depth : {ColourDepth::sixteen, ColourDepth::eight}) {
        int count = colour_count(depth);
        int combinations = count * count;
        if (colours >= count && colour_pairs >= combinations) {
            return {depth, colour_pairs == combinations};
        }
    }
    return {};
}

int ansi_colour(unsigned windows_colour) { return ANSI_OF_WINDOWS[windows_colour & 0xF]; }

CellStyle style_for_attribute(std::uint16_t attribute, ColourModel model) {
    unsigned foreground = attribute & 0xF;
    unsigned background = (attribute >> 4) & 0xF;
    switch (model.depth) {
        case ColourDepth::sixteen:
            return {pair_for(ansi_colour(foreground), ansi_colour(background), model)};
        case ColourDepth::eight:
            return {pair_for(ansi_colour(foreground & 7), ansi_colour(background & 7), model),
                    foreground >= 8};
        case ColourDepth::none:
            break;
    }
    return monochrome_style(foreground, background);
}

std::vector<PairColours> colour_pairs(ColourModel model) {
    std::vector<PairColours> pairs;
    if (model.depth == ColourDepth::none) return pairs;
    int count = colour_count(model.depth);
    for (int background = 0; background < count; ++background) {
        for (int foreground = 0; foreground < count; ++foreground) {
            int pair = pair_for(foreground, background, model);
            if (pair != 0) pairs.push_back({pair, foreground, background});
        }
    }
    return pairs;
}

}  // namespace varnel::platform
