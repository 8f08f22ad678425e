// The grid as plain ANSI output for an 80 x 25 terminal: what a recording replays. Independent of
// the real terminal, its size and its terminfo, so a replay shows the grid and nothing else.
#pragma once

#include <array>
#include <span>
#include <string>

#include "platform/console.h"
#include "platform/console_grid.h"

namespace varnel::platform {

struct ScreenFrame {
    std::array<Cell, SCREEN_CELLS> cells{};
    Coord cursor{};
    bool cursor_visible = true;
    bool operator==(const ScreenFrame&) const = default;
};

// The character each code-page byte shows as, one cell wide.
using GlyphTable = std::span<const wchar_t, 256>;

// The bytes that take an 80 x 25 ANSI terminal from showing `before` to showing `after`: only
// the cells that changed, then the cursor. With no `before`, the screen is cleared and drawn
// whole. Colours are the 16 ANSI colours, exact for every attribute; glyphs are UTF-8. Nothing
// relies on what the terminal's colours or cursor were before the bytes start.
std::string frame_update(const ScreenFrame* before, const ScreenFrame& after, GlyphTable glyphs);

}  // namespace varnel::platform
