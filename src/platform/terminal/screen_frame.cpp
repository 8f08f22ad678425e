// Encoding grid changes as ANSI output: cursor moves only where a run of changes starts, colours
// only where they change.
#include "platform/terminal/screen_frame.h"

#include <optional>

#include "platform/code_page.h"
#include "platform/terminal/terminal_colours.h"

namespace varnel::platform {
namespace {

constexpr std::string_view CLEAR_SCREEN = "\x1b[0m\x1b[H\x1b[2J";
constexpr std::string_view CURSOR_SHOWN = "\x1b[?25h";
constexpr std::string_view CURSOR_HIDDEN = "\x1b[?25l";

void append_move(std::string& out, Coord to) {
    out += "\x1b[" + std::to_string(to.y + 1) + ';' + std::to_string(to.x + 1) + 'H';
}

// ANSI 0-7 as 30-37 and 40-47, the bright half 8-15 as 90-97 and 100-107.
void append_colours(std::string& out, std::uint16_t attribute) {
    int foreground = ansi_colour(attribute & 0xF);
    int background = ansi_colour((attribute >> 4) & 0xF);
    int foreground_code = foreground < 8 ? 30 + foreground : 90 + foreground - 8;
    int background_code = background < 8 ? 40 + background : 100 + background - 8;
    out += "\x1b[0;" + std::to_string(foreground_code) + ';' + std::to_string(background_code) + 'm';
}

// Paints the changed cells row by row. After the last column the terminal's cursor waits to
// wrap, so its place is taken as unknown and the next cell moves there explicitly.
void append_cells(std::string& out, const ScreenFrame* before, const ScreenFrame& after,
                  GlyphTable glyphs) {
    std::optional<Coord> cursor;
    std::optional<std::uint16_t> colours;
    for (int y = 0; y < SCREEN_ROWS; ++y) {
        for (int x = 0; x < SCREEN_COLUMNS; ++x) {
            const Cell& cell = after.cells[static_cast<std::size_t>(y * SCREEN_COLUMNS + x)];
            if (before && before->cells[static_cast<std::size_t>(y * SCREEN_COLUMNS + x)] == cell) continue;
            if (cursor != Coord{x, y}) append_move(out, {x, y});
            if (colours != cell.attribute) append_colours(out, cell.attribute);
            out += utf8_encode(static_cast<char32_t>(glyphs[cell.byte]));
            colours = cell.attribute;
            cursor = x + 1 < SCREEN_COLUMNS ? std::optional<Coord>(Coord{x + 1, y}) : std::nullopt;
        }
    }
}

}  // namespace

std::string frame_update(const ScreenFrame* before, const ScreenFrame& after, GlyphTable glyphs) {
    std::string out;
    if (!before) out += CLEAR_SCREEN;
    append_cells(out, before, after, glyphs);
    bool painted = !out.empty();
    bool cursor_moved = !before || before->cursor != after.cursor;
    bool visibility_changed = !before || before->cursor_visible != after.cursor_visible;
    if (after.cursor_visible && (painted || cursor_moved)) append_move(out, after.cursor);
    if (visibility_changed || (painted && after.cursor_visible)) {
        out += after.cursor_visible ? CURSOR_SHOWN : CURSOR_HIDDEN;
    }
    return out;
}

}  // namespace varnel::platform
