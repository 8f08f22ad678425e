// A text screen drawn as an SVG picture: the cells' colours in the 16 PC colours, their text in a
// monospace font, box-drawing and block characters as shapes that join across cells.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel::pictures {

// Colours are ANSI numbers (0 to 15, 1 red and 4 blue); -1 is the terminal's default colour.
struct PictureCell {
    char32_t character = U' ';
    int foreground = -1;
    int background = -1;
};

struct CursorPlace {
    int column = 0;
    int row = 0;
};

struct ScreenPicture {
    int columns = 0;
    int rows = 0;
    std::vector<PictureCell> cells;  // row after row
    std::optional<CursorPlace> cursor;  // only while the cursor is shown

    const PictureCell& at(int column, int row) const { return cells[static_cast<std::size_t>(row * columns + column)]; }
};

// The picture as an SVG document. Neighbouring cells of one colour share one shape, so a screen
// takes a few kilobytes; the same screen always gives the same bytes.
std::string screen_svg(const ScreenPicture& screen);

}  // namespace varnel::pictures
