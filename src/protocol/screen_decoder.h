// Screen updates from the wire to the client's copy of the screen: the run-length decoding of the
// cells and their application as a full image or an XOR delta.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/console.h"
#include "protocol/wire.h"

namespace varnel::protocol {

// Characters of all 2000 cells row by row, then their attributes in the same order.
inline constexpr std::size_t SCREEN_IMAGE_BYTES = 2 * platform::SCREEN_CELLS;
using ScreenImage = std::array<std::uint8_t, SCREEN_IMAGE_BYTES>;

inline constexpr std::uint8_t CURSOR_HIDDEN = 255;  // in either cursor coordinate

// Decodes coded cells into exactly one image. None unless they decode to exactly
// SCREEN_IMAGE_BYTES bytes: too few, or a run that carries the output past the end. Coded bytes
// after the last image byte are not read. Never reads outside `coded_cells`.
std::optional<ScreenImage> decode_screen_cells(std::span<const std::uint8_t> coded_cells);

// image ^= delta, byte by byte (done eight bytes at a time: it runs for every update).
void xor_into(ScreenImage& image, const ScreenImage& delta);

// Copies decoded cells over `image` (full image) or combines them into it by exclusive or
// (delta). For a caller that needs the decoded cells too, as the client does to paint a delta.
void apply_decoded_cells(const ScreenImage& decoded, UpdateKind kind, ScreenImage& image);

// Decodes the cells and applies them as apply_decoded_cells does. Returns false, with `image`
// untouched, when the cells do not decode.
bool apply_screen_cells(std::span<const std::uint8_t> coded_cells, UpdateKind kind,
                        ScreenImage& image);

}  // namespace varnel::protocol
