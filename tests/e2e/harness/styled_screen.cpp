// A pane's cells with their colours, parsed from what `capture-pane -e -p` prints.
#include "harness/styled_screen.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace varnel::e2e {
namespace {

// StyledScreen::at returns a reference, so reads outside the screen need an object that outlives
// the call.
const Cell BLANK_CELL{};

// Splits an SGR body into numbers, with a missing number read as 0: "34;47" gives {34, 47}, and an
// empty body gives {0}, which apply_sgr treats as a reset.
std::vector<int> sgr_parameters(std::string_view body) {
    std::vector<int> parameters;
    int value = 0;
    bool any_digit = false;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            any_digit = true;
        } else if (c == ';' || c == ':') {
            parameters.push_back(any_digit ? value : 0);
            value = 0;
            any_digit = false;
        }
    }
    // The last number has no separator after it, so it is added here; the result is therefore
    // never empty.
    parameters.push_back(any_digit ? value : 0);
    return parameters;
}

// Reads the colour of an extended 38/48 code starting at `index` (pointing at the 38 or 48) and
// moves `index` past its parameters. A truncated code yields the default colour.
int extended_colour(const std::vector<int>& parameters, std::size_t& index) {
    if (index + 1 >= parameters.size()) return DEFAULT_COLOUR;
    int form = parameters[index + 1];
    if (form == 5 && index + 2 < parameters.size()) {
        // Leaves the index on the last number used, since the caller's loop steps past it. For
        // 38;5;200 it moves from 0 to 2.
        index += 2;
        return parameters[index];
    }
    if (form == 2 && index + 4 < parameters.size()) {
        // The RGB_COLOUR mark tells a direct colour from a palette number; 1, 2, 3 become the mark
        // combined with 0x010203.
        int colour = RGB_COLOUR | (parameters[index + 2] << 16) | (parameters[index + 3] << 8) | parameters[index + 4];
        index += 4;
        return colour;
    }
    // Moving to the end stops the caller's loop, so leftovers of a broken colour code are not
    // taken for codes of their own.
    index = parameters.size();
    return DEFAULT_COLOUR;
}

// Applies the codes from left to right onto the running style, so a 0 in the middle clears only
// what came before it. Codes not listed here change nothing.
void apply_sgr(const std::vector<int>& parameters, Cell& style) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        int code = parameters[i];
        if (code == 0) {
            style = Cell{};
        } else if (code == 1) {
            style.bold = true;
        } else if (code == 22) {
            style.bold = false;
        } else if (code == 7) {
            style.reverse = true;
        } else if (code == 27) {
            style.reverse = false;
        } else if (code >= 30 && code <= 37) {
            style.foreground = code - 30;
        } else if (code == 38) {
            style.foreground = extended_colour(parameters, i);
        } else if (code == 39) {
            style.foreground = DEFAULT_COLOUR;
        } else if (code >= 40 && code <= 47) {
            style.background = code - 40;
        } else if (code == 48) {
            style.background = extended_colour(parameters, i);
        } else if (code == 49) {
            style.background = DEFAULT_COLOUR;
        } else if (code >= 90 && code <= 97) {
            style.foreground = code - 90 + 8;
        } else if (code >= 100 && code <= 107) {
            style.background = code - 100 + 8;
        }
    }
}

// Length of the escape sequence at `text[0]` (an ESC); `sgr_body` receives a CSI ... m body.
std::size_t escape_length(std::string_view text, std::optional<std::string_view>& sgr_body) {
    sgr_body.reset();
    // A lone ESC at the end of the capture is consumed by itself.
    if (text.size() < 2) return text.size();
    if (text[1] == '[') {
        // Parameters run up to the first byte from 0x40 to 0x7E, which ends the sequence. For
        // ESC[34m that is index 4, so the body is "34" and the length 5. Without a final byte the
        // rest of the text is consumed.
        std::size_t end = 2;
        while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
        if (end < text.size() && text[end] == 'm') sgr_body = text.substr(2, end - 2);
        return end < text.size() ? end + 1 : text.size();
    }
    if (text[1] == ']') {  // OSC, ended by BEL or ST
        for (std::size_t end = 2; end < text.size(); ++end) {
            if (text[end] == '\a') return end + 1;
            if (text[end] == '\x1b' && end + 1 < text.size() && text[end + 1] == '\\') return end + 2;
        }
        return text.size();
    }
    return 2;
}

// Takes the glyph's byte count from its first byte: 0xE2, which begins the box-drawing glyphs,
// gives 3.
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

StyledScreen::StyledScreen(int columns, int rows)
    : columns_(columns), cells_(static_cast<std::size_t>(rows), std::vector<Cell>(static_cast<std::size_t>(columns))) {}

const Cell& StyledScreen::at(int column, int row) const {
    // The bounds check lets callers probe past an edge and get a blank instead of a failure.
    if (row < 0 || row >= rows() || column < 0 || column >= columns_) return BLANK_CELL;
    return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

Cell& StyledScreen::mutable_at(int column, int row) {
    // Unlike the const read, this throws std::out_of_range outside the screen; a negative index
    // turns into a huge one and throws too.
    return cells_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(column));
}

std::string StyledScreen::row_text(int row) const { return text_at(0, row, columns_); }

std::string StyledScreen::text_at(int column, int row, int count) const {
    std::string text;
    // Cells past the edge add blanks, so the text always covers `count` cells.
    for (int i = 0; i < count; ++i) text += at(column + i, row).glyph;
    return text;
}

StyledScreen parse_styled_capture(std::string_view capture, int columns, int rows) {
    StyledScreen screen(columns, rows);
    // Lives outside the loop and is not touched by a newline, because colours carry over from one
    // captured line to the next.
    Cell style;
    int row = 0;
    int column = 0;
    std::size_t i = 0;
    while (i < capture.size()) {
        // Made unsigned so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
        // characters below.
        unsigned char byte = static_cast<unsigned char>(capture[i]);
        if (byte == '\x1b') {
            std::optional<std::string_view> sgr_body;
            // At least the ESC itself is consumed, so the loop always moves on.
            i += escape_length(capture.substr(i), sgr_body);
            if (sgr_body) apply_sgr(sgr_parameters(*sgr_body), style);
            continue;
        }
        if (byte == '\n') {
            ++row;
            column = 0;
            ++i;
            continue;
        }
        if (byte < 0x20) {
            ++i;
            continue;
        }
        // A glyph cut off at the end of the capture takes only the bytes that are left.
        std::size_t length = std::min(utf8_length(byte), capture.size() - i);
        // Glyphs outside the screen are not stored, but the column still advances, so the rest of
        // an over-long line is dropped until the next newline.
        if (row < rows && column < columns) {
            Cell& cell = screen.mutable_at(column, row);
            // Copying the style overwrites the whole cell, including its glyph, so the glyph has
            // to be set afterwards.
            cell = style;
            cell.glyph = std::string(capture.substr(i, length));
        }
        ++column;
        i += length;
    }
    return screen;
}

}  // namespace varnel::e2e
