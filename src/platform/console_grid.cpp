// The shared console state and its two rules: clipping runs, refusing an off-screen cursor.
#include "platform/console_grid.h"

#include <algorithm>

namespace varnel::platform {

// Maps a column and row to an index in one flat array of cells, row after row, and lets writes,
// fills and reads run along it. The four cell writers each pass a small lambda to change_cells,
// which clips the run and reports whether a cell now differs. The cursor, shape and title setters
// likewise return true only when the stored value changed.
bool on_screen(Coord at) {
    return at.x >= 0 && at.y >= 0 && at.x < SCREEN_COLUMNS && at.y < SCREEN_ROWS;
}

CellRun clip_to_screen(Coord at, int count) {
    // An off-screen start gives an empty run, even where later cells of it would reach the screen.
    if (!on_screen(at) || count <= 0) return {};
    int first = at.y * SCREEN_COLUMNS + at.x;
    // A run flows on into the next row and stops at the last cell: five cells from x 78, y 24
    // start at 24 * 80 + 78 = 1998, and 2000 - 1998 leaves 2.
    return {first, std::min(count, SCREEN_CELLS - first)};
}

bool accepts_cursor_position(Coord at) { return on_screen(at); }

template <typename Change>
bool ConsoleGrid::change_cells(Coord at, int count, Change change) {
    CellRun run = clip_to_screen(at, count);
    bool changed = false;
    for (int i = 0; i < run.count; ++i) {
        Cell& cell = cells_[static_cast<std::size_t>(run.first + i)];
        Cell before = cell;
        change(cell, i);
        // Whole cells are compared after the change, so writing the value already there does not
        // count.
        changed = changed || cell != before;
    }
    return changed;
}

bool ConsoleGrid::write_chars(Coord at, std::span<const std::uint8_t> bytes) {
    return change_cells(at, static_cast<int>(bytes.size()),
                        [&](Cell& cell, int i) { cell.byte = bytes[static_cast<std::size_t>(i)]; });
}

bool ConsoleGrid::fill_chars(Coord at, std::uint8_t byte, int count) {
    return change_cells(at, count, [&](Cell& cell, int) { cell.byte = byte; });
}

bool ConsoleGrid::fill_attribute(Coord at, std::uint16_t attribute, int count) {
    return change_cells(at, count, [&](Cell& cell, int) { cell.attribute = attribute; });
}

bool ConsoleGrid::write_attributes(Coord at, std::span<const std::uint16_t> attributes) {
    return change_cells(at, static_cast<int>(attributes.size()), [&](Cell& cell, int i) {
        cell.attribute = attributes[static_cast<std::size_t>(i)];
    });
}

void ConsoleGrid::read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const {
    // The shorter span bounds the run, and entries past the clipped count keep what the caller had
    // in them.
    const CellRun run = clip_to_screen(at, static_cast<int>(std::min(bytes.size(), attributes.size())));
    for (int i = 0; i < run.count; ++i) {
        const Cell& cell = cells_[static_cast<std::size_t>(run.first + i)];
        bytes[static_cast<std::size_t>(i)] = cell.byte;
        attributes[static_cast<std::size_t>(i)] = cell.attribute;
    }
}

bool ConsoleGrid::set_cursor_position(Coord at) {
    // False means either refused or already there; accepts_cursor_position tells the two apart.
    if (!accepts_cursor_position(at) || at == cursor_) return false;
    cursor_ = at;
    return true;
}

bool ConsoleGrid::set_cursor_info(CursorInfo info) {
    if (info == cursor_info_) return false;
    cursor_info_ = info;
    return true;
}

bool ConsoleGrid::set_title(std::string_view title) {
    if (title == title_) return false;
    title_ = title;
    return true;
}

Cell ConsoleGrid::cell(Coord at) const {
    CellRun run = clip_to_screen(at, 1);
    return run.count ? cells_[static_cast<std::size_t>(run.first)] : Cell{};
}

}  // namespace varnel::platform
