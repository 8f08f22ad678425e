// A pane's cells with their colours, parsed from what `capture-pane -e -p` prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::e2e {

// Colour values: DEFAULT_COLOUR for the terminal's default; 0 to 7 the ANSI colours (SGR 30-37 and
// 40-47); 8 to 15 their bright forms (SGR 90-97 and 100-107); 0 to 255 from the 256-colour form,
// where 0 to 15 mean the same as above; RGB_COLOUR | 0xRRGGBB for direct colour.
constexpr int DEFAULT_COLOUR = -1;
constexpr int RGB_COLOUR = 1 << 24;

// ANSI colour indices, named as terminals number them.
enum AnsiColour : int { BLACK = 0, RED = 1, GREEN = 2, YELLOW = 3, BLUE = 4, MAGENTA = 5, CYAN = 6, WHITE = 7 };

struct Cell {
    std::string glyph = " ";  // UTF-8 of the cell's character
    int foreground = DEFAULT_COLOUR;
    int background = DEFAULT_COLOUR;
    bool bold = false;
    bool reverse = false;
    bool operator==(const Cell&) const = default;
};

class StyledScreen {
public:
    StyledScreen(int columns, int rows);

    int columns() const { return columns_; }
    int rows() const { return static_cast<int>(cells_.size()); }
    // Cells beyond the screen read as a blank default cell, so checks near the edges need no guard.
    const Cell& at(int column, int row) const;
    Cell& mutable_at(int column, int row);
    // The row's glyphs joined, trailing blanks kept: exactly `columns` cells.
    std::string row_text(int row) const;
    // Glyphs of `count` cells from (column, row), along the row only.
    std::string text_at(int column, int row, int count) const;

private:
    int columns_;
    std::vector<std::vector<Cell>> cells_;
};

// Parses the output of `capture-pane -p -e`. Rendition carries over from one line to the next, as
// tmux prints it; SGR codes the harness does not model and every other escape sequence are
// skipped. Each code point takes one cell (the tests draw no double-width characters). Cells the
// capture leaves out (trimmed trailing blanks) stay blank with default colours.
StyledScreen parse_styled_capture(std::string_view capture, int columns, int rows);

}  // namespace varnel::e2e
