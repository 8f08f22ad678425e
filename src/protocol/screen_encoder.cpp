// Run-length coding of screen cells, run by run, each in its shortest form.
#include "protocol/screen_encoder.h"

#include <algorithm>
#include <cstring>

namespace varnel::protocol {

namespace {

constexpr std::uint8_t SHORT_RUN = 27;  // fill byte, count (0 to 255)
constexpr std::uint8_t LONG_RUN = 28;   // fill byte, count low byte, count high byte
constexpr std::uint8_t ESCAPE = 29;     // escape code follows

constexpr std::size_t SHORT_RUN_MAX = 255;
constexpr std::size_t LONG_RUN_MAX = 65535;
// A short run of 29s counts coded bytes, two for each 29, so it holds at most 127 of them.
constexpr std::size_t SHORT_RUN_OF_ESCAPES_MAX = SHORT_RUN_MAX / 2;

constexpr std::size_t SHORT_RUN_LENGTH = 3;  // coded bytes
constexpr std::size_t LONG_RUN_LENGTH = 4;

bool is_reserved(std::uint8_t byte) {
    return byte == SHORT_RUN || byte == LONG_RUN || byte == ESCAPE;
}

// The code that follows ESCAPE to stand for a reserved byte.
std::uint8_t escape_code(std::uint8_t reserved) {
    switch (reserved) {
    case SHORT_RUN: return 1;
    case LONG_RUN: return 2;
    default: return ESCAPE;
    }
}

std::size_t literal_length(std::uint8_t byte) { return is_reserved(byte) ? 2 : 1; }

void put_literal(std::uint8_t byte, std::vector<std::uint8_t>& coded) {
    if (is_reserved(byte)) {
        coded.push_back(ESCAPE);
        coded.push_back(escape_code(byte));
    } else {
        coded.push_back(byte);
    }
}

void put_long_run(std::uint8_t fill, std::size_t count, std::vector<std::uint8_t>& coded) {
    coded.insert(coded.end(), {LONG_RUN, fill, static_cast<std::uint8_t>(count & 0xFF),
                               static_cast<std::uint8_t>(count >> 8)});
}

// The short-run count byte for `count` bytes of `fill`: a run of 29s counts two per byte.
std::uint8_t short_run_count(std::uint8_t fill, std::size_t count) {
    return static_cast<std::uint8_t>(fill == ESCAPE ? 2 * count : count);
}

std::size_t short_run_capacity(std::uint8_t fill) {
    return fill == ESCAPE ? SHORT_RUN_OF_ESCAPES_MAX : SHORT_RUN_MAX;
}

// One run of at most LONG_RUN_MAX equal bytes, in the cheapest of the three forms. Two short
// runs (6 bytes) never beat one long run, so a short run is only for what fits in one.
void put_run(std::uint8_t fill, std::size_t count, std::vector<std::uint8_t>& coded) {
    const std::size_t as_literals = count * literal_length(fill);
    if (as_literals <= SHORT_RUN_LENGTH) {
        for (std::size_t i = 0; i < count; ++i) put_literal(fill, coded);
    } else if (count <= short_run_capacity(fill)) {
        coded.insert(coded.end(), {SHORT_RUN, fill, short_run_count(fill, count)});
    } else {
        put_long_run(fill, count, coded);
    }
}

// Eight bytes at a time while they all match: a delta is mostly long runs of zeros.
std::size_t run_length_at(std::span<const std::uint8_t> cells, std::size_t start) {
    const std::uint8_t fill = cells[start];
    const std::uint64_t all_fill = 0x0101010101010101ULL * fill;
    std::size_t end = start + 1;
    for (std::uint64_t word; end + sizeof word <= cells.size(); end += sizeof word) {
        std::memcpy(&word, cells.data() + end, sizeof word);
        if (word != all_fill) break;
    }
    while (end < cells.size() && cells[end] == fill) ++end;
    return end - start;
}

// A short run of 29s with an odd count leaves an escape open, which the next coded byte closes.
// When the run is followed by a lone 27 or 28 that byte then costs one coded byte instead of
// two. Returns true when it used that form, having consumed the lone byte as well.
bool put_escape_run_absorbing_next(std::span<const std::uint8_t> cells, std::size_t start,
                                   std::size_t count, std::vector<std::uint8_t>& coded) {
    const std::size_t next = start + count;
    if (cells[start] != ESCAPE || count < 2 || count > SHORT_RUN_OF_ESCAPES_MAX) return false;
    if (next >= cells.size() || !is_reserved(cells[next])) return false;
    if (run_length_at(cells, next) != 1) return false;
    coded.insert(coded.end(), {SHORT_RUN, ESCAPE, static_cast<std::uint8_t>(2 * count + 1),
                               escape_code(cells[next])});
    return true;
}

}  // namespace

void encode_screen_cells(std::span<const std::uint8_t> cells, std::vector<std::uint8_t>& coded) {
    std::size_t position = 0;
    while (position < cells.size()) {
        const std::size_t count = std::min(run_length_at(cells, position), LONG_RUN_MAX);
        if (put_escape_run_absorbing_next(cells, position, count, coded)) {
            position += count + 1;
            continue;
        }
        put_run(cells[position], count, coded);
        position += count;
    }
}

std::vector<std::uint8_t> encode_screen_cells(std::span<const std::uint8_t> cells) {
    std::vector<std::uint8_t> coded;
    encode_screen_cells(cells, coded);
    return coded;
}

std::size_t literal_coding_length(std::span<const std::uint8_t> cells) {
    std::size_t length = 0;
    for (std::uint8_t byte : cells) length += literal_length(byte);
    return length;
}

}  // namespace varnel::protocol
