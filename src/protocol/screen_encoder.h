// Run-length coding of screen cells for the server side: the exact inverse of the client's decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace varnel::protocol {

// Codes `cells` (a whole image or an exclusive-or delta, any length) so that the decoder gives
// them back byte for byte. Each run of equal bytes takes its shortest form: literals (27, 28 and
// 29 escaped), a short run or a long run, so the result is never longer than the literal coding
// of the same bytes. Appends to `coded`, which keeps what it held.
void encode_screen_cells(std::span<const std::uint8_t> cells, std::vector<std::uint8_t>& coded);

std::vector<std::uint8_t> encode_screen_cells(std::span<const std::uint8_t> cells);

// The coded length of the same bytes as plain literals, escapes included: the bound that the
// encoder never exceeds.
std::size_t literal_coding_length(std::span<const std::uint8_t> cells);

}  // namespace varnel::protocol
