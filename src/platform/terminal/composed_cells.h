// Cells composed for ncurses once per glyph table, colour model and attribute, instead of once per
// painted cell: a table of 256 composed cells (one per code-page byte) for each attribute in use.
#pragma once

#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>

#include "platform/terminal/terminal_colours.h"

namespace varnel::platform {

class ComposedCells {
public:
    // Forgets every composed cell: the glyphs or the colours changed. The glyph table must stay
    // where it is until the next reset.
    void reset(const std::array<wchar_t, 256>* glyphs, ColourModel model);
    // The cell for a code-page byte in an attribute; composed the first time it is asked for.
    const cchar_t& cell(std::uint8_t byte, std::uint16_t attribute);

private:
    struct Table {
        std::array<cchar_t, 256> cells;
        std::bitset<256> composed;
    };
    // The colours come from the attribute's low byte only. A screen uses a handful of
    // attributes; should it use more than this, the tables start again rather than grow.
    static constexpr int TABLES_KEPT = 32;

    const std::array<wchar_t, 256>* glyphs_ = nullptr;
    ColourModel model_{};
    std::array<std::unique_ptr<Table>, 256> tables_;
    int tables_in_use_ = 0;
};

}  // namespace varnel::platform
