// The console state every backend that keeps a screen of its own shares: the 80 x 25 grid of
// code-page bytes and attributes, the cursor, its shape and the title, with the rules that must
// read the same on every backend: runs clipped to the screen, a cursor off the screen refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace varnel::platform {

struct Cell {
    std::uint8_t byte = ' ';
    std::uint16_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};

// Whether `at` names a cell of the 80 x 25 screen.
bool on_screen(Coord at);

// The cells that a run of `count` cells from `at` covers: its first index and how many of its
// cells lie on the screen (none when `at` is off the screen).
struct CellRun {
    int first = 0;
    int count = 0;
};
CellRun clip_to_screen(Coord at, int count);

// The one rule for placing the cursor, kept by every backend: a position off the screen (either
// coordinate out of range, as a server's 255 for "no cursor") is refused and the cursor stays
// where it was, as the console the program was designed for refuses it.
bool accepts_cursor_position(Coord at);

// Plain data: not locked. Each backend holds its own lock over it and whatever it keeps beside
// it. Every change reports whether it changed anything, so a painter can skip what did not.
class ConsoleGrid {
public:
    bool write_chars(Coord at, std::span<const std::uint8_t> bytes);
    bool fill_chars(Coord at, std::uint8_t byte, int count);
    bool fill_attribute(Coord at, std::uint16_t attribute, int count);
    bool write_attributes(Coord at, std::span<const std::uint16_t> attributes);
    // See Console::read_cells.
    void read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const;

    // False, and nothing moves, for a position off the screen.
    bool set_cursor_position(Coord at);
    bool set_cursor_info(CursorInfo info);
    bool set_title(std::string_view title);

    const std::array<Cell, SCREEN_CELLS>& cells() const { return cells_; }
    // A blank cell for a position off the screen.
    Cell cell(Coord at) const;
    Coord cursor_position() const { return cursor_; }
    CursorInfo cursor_info() const { return cursor_info_; }
    const std::string& title() const { return title_; }

private:
    template <typename Change>
    bool change_cells(Coord at, int count, Change change);

    std::array<Cell, SCREEN_CELLS> cells_{};
    Coord cursor_{};
    CursorInfo cursor_info_{};
    std::string title_;
};

}  // namespace varnel::platform
