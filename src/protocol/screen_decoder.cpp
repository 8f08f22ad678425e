// Run-length decoding of screen cells and their application to the client's screen image.
#include "protocol/screen_decoder.h"

#include <algorithm>
#include <cstring>

#include "protocol/wire.h"

namespace varnel::protocol {

namespace {

// The three byte values that never travel as literals.
constexpr std::uint8_t SHORT_RUN = 27;  // fill byte, count (0 to 255)
constexpr std::uint8_t LONG_RUN = 28;   // fill byte, count low byte, count high byte
constexpr std::uint8_t ESCAPE = 29;     // code standing for one of the three

struct EscapeCode {
    std::uint8_t code;
    std::uint8_t byte;
};

// Any other code after ESCAPE stands for nothing.
constexpr EscapeCode ESCAPE_CODES[] = {
    {1, SHORT_RUN},
    {2, LONG_RUN},
    {ESCAPE, ESCAPE},
};

enum class State { literal, run_fill, run_count, long_fill, long_low, long_high, escape };

// Takes one coded byte at a time. The state carries over from byte to byte within one update
// only; each update starts a fresh decoder.
class CellDecoder {
public:
    explicit CellDecoder(ScreenImage& output) : output_(output) {}

    bool complete() const { return length_ == output_.size(); }

    // False when the byte completes a run that would carry the output past the image's end.
    bool take(std::uint8_t coded) {
        switch (state_) {
        case State::literal: return take_literal(coded);
        case State::run_fill: return remember_fill(coded, State::run_count);
        case State::run_count: return take_short_count(coded);
        case State::long_fill: return remember_fill(coded, State::long_low);
        case State::long_low: return take_long_count_low(coded);
        case State::long_high: return take_long_count_high(coded);
        case State::escape: return take_escape_code(coded);
        }
        return false;
    }

private:
    bool take_literal(std::uint8_t coded) {
        switch (coded) {
        case SHORT_RUN: state_ = State::run_fill; return true;
        case LONG_RUN: state_ = State::long_fill; return true;
        case ESCAPE: state_ = State::escape; return true;
        default: return append(coded, 1);
        }
    }

    bool remember_fill(std::uint8_t fill, State next) {
        fill_ = fill;
        state_ = next;
        return true;
    }

    // A short run of ESCAPE counts coded bytes, two per escaped 29; an odd count leaves one
    // ESCAPE open, to be completed by the next coded byte.
    bool take_short_count(std::uint8_t count) {
        if (fill_ != ESCAPE) {
            state_ = State::literal;
            return append(fill_, count);
        }
        state_ = count % 2 == 1 ? State::escape : State::literal;
        return append(ESCAPE, count / 2);
    }

    bool take_long_count_low(std::uint8_t low) {
        count_low_ = low;
        state_ = State::long_high;
        return true;
    }

    // Unlike the short run, a long run of 29s is taken at face value.
    bool take_long_count_high(std::uint8_t high) {
        state_ = State::literal;
        return append(fill_, std::size_t{count_low_} + 256 * std::size_t{high});
    }

    bool take_escape_code(std::uint8_t code) {
        state_ = State::literal;
        auto found = std::ranges::find(ESCAPE_CODES, code, &EscapeCode::code);
        return found == std::end(ESCAPE_CODES) || append(found->byte, 1);
    }

    // Checked before writing: the image is the whole output buffer.
    bool append(std::uint8_t byte, std::size_t count) {
        if (count > output_.size() - length_) return false;
        std::fill_n(output_.begin() + static_cast<std::ptrdiff_t>(length_), count, byte);
        length_ += count;
        return true;
    }

    ScreenImage& output_;
    std::size_t length_ = 0;
    State state_ = State::literal;
    std::uint8_t fill_ = 0;
    std::uint8_t count_low_ = 0;
};

}  // namespace

std::optional<ScreenImage> decode_screen_cells(std::span<const std::uint8_t> coded_cells) {
    std::optional<ScreenImage> image(std::in_place);
    CellDecoder decoder(*image);
    for (std::uint8_t coded : coded_cells) {
        if (decoder.complete()) break;
        if (!decoder.take(coded)) return std::nullopt;
    }
    if (!decoder.complete()) return std::nullopt;
    return image;
}

void xor_into(ScreenImage& image, const ScreenImage& delta) {
    static_assert(SCREEN_IMAGE_BYTES % sizeof(std::uint64_t) == 0);
    for (std::size_t at = 0; at < SCREEN_IMAGE_BYTES; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::uint64_t change;
        std::memcpy(&word, image.data() + at, sizeof word);
        std::memcpy(&change, delta.data() + at, sizeof change);
        word ^= change;
        std::memcpy(image.data() + at, &word, sizeof word);
    }
}

void apply_decoded_cells(const ScreenImage& decoded, UpdateKind kind, ScreenImage& image) {
    if (kind == UpdateKind::full_image) {
        image = decoded;
    } else {
        xor_into(image, decoded);
    }
}

bool apply_screen_cells(std::span<const std::uint8_t> coded_cells, UpdateKind kind,
                        ScreenImage& image) {
    auto decoded = decode_screen_cells(coded_cells);
    if (!decoded) return false;
    apply_decoded_cells(*decoded, kind, image);
    return true;
}

}  // namespace varnel::protocol
