// Console attributes, code page 437 box bytes and frame rows shared by every framed thing the
// program draws.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::widgets {

// Attributes: background in the high nibble, foreground in the low one.
constexpr std::uint16_t ATTR_SCREEN = 0x10;     // black on blue: the cleared screen
constexpr std::uint16_t ATTR_BAR = 0x71;        // blue on light grey: title bar, message box, selection
constexpr std::uint16_t ATTR_FRAME = 0x1E;      // yellow on blue: frames, titles, prompts
constexpr std::uint16_t ATTR_INTERIOR = 0x1F;   // bright white on blue: list text, typed text
constexpr std::uint16_t ATTR_PROGRESS = 0x17;   // light grey on blue: discovery progress

// Code page 437 box bytes.
constexpr std::uint8_t BOX_TOP_LEFT = 201;
constexpr std::uint8_t BOX_HORIZONTAL = 205;
constexpr std::uint8_t BOX_TOP_RIGHT = 187;
constexpr std::uint8_t BOX_VERTICAL = 186;
constexpr std::uint8_t BOX_BOTTOM_LEFT = 200;
constexpr std::uint8_t BOX_BOTTOM_RIGHT = 188;
constexpr std::uint8_t BOX_TEE_LEFT = 204;
constexpr std::uint8_t BOX_TEE_RIGHT = 185;
constexpr std::uint8_t BOX_THIN_VERTICAL = 179;
constexpr std::uint8_t ARROW_UP = 30;
constexpr std::uint8_t ARROW_DOWN = 31;

// One row of a frame, `width` cells (at least 2): `left`, `middle` repeated, `right`.
inline std::string frame_row(int width, std::uint8_t left, std::uint8_t middle, std::uint8_t right) {
    std::string cells(static_cast<std::size_t>(width), static_cast<char>(middle));
    cells.front() = static_cast<char>(left);
    cells.back() = static_cast<char>(right);
    return cells;
}

}  // namespace varnel::widgets
