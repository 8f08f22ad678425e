// Fuzzes screen update decoding against a plain reference decoder, and checks that an update
// touches the image only when it decodes to exactly one image.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "protocol/screen_decoder.h"
#include "protocol/wire.h"

using namespace varnel::protocol;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 1 + varnel::protocol::MAX_PAYLOAD_LENGTH;

// The coding written out as plainly as possible, into a buffer twice the image's size so that
// runs which overshoot the image are seen to overshoot rather than being stopped early.
struct ReferenceOutput {
    std::array<std::uint8_t, 2 * SCREEN_IMAGE_BYTES> bytes{};
    std::size_t length = 0;
    bool overflow = false;
};

ReferenceOutput reference_decode(std::span<const std::uint8_t> coded) {
    enum { LITERAL, RUN_FILL, RUN_COUNT, LONG_FILL, LONG_LOW, LONG_HIGH, ESCAPE } state = LITERAL;
    ReferenceOutput out;
    std::uint8_t fill = 0;
    std::size_t low = 0;
    auto append = [&out](std::uint8_t byte, std::size_t count) {
        if (out.length + count > out.bytes.size()) {
            out.overflow = true;
            return;
        }
        for (std::size_t i = 0; i < count; ++i) out.bytes[out.length++] = byte;
    };
    for (std::size_t i = 0; i < coded.size() && out.length < SCREEN_IMAGE_BYTES && !out.overflow;
         ++i) {
        const std::uint8_t b = coded[i];
        switch (state) {
        case LITERAL:
            if (b == 27) state = RUN_FILL;
            else if (b == 28) state = LONG_FILL;
            else if (b == 29) state = ESCAPE;
            else append(b, 1);
            break;
        case RUN_FILL: fill = b; state = RUN_COUNT; break;
        case RUN_COUNT:
            if (fill == 29) {
                append(29, b / 2);
                state = b % 2 ? ESCAPE : LITERAL;
            } else {
                append(fill, b);
                state = LITERAL;
            }
            break;
        case LONG_FILL: fill = b; state = LONG_LOW; break;
        case LONG_LOW: low = b; state = LONG_HIGH; break;
        case LONG_HIGH: append(fill, low + 256 * std::size_t{b}); state = LITERAL; break;
        case ESCAPE:
            if (b == 1) append(27, 1);
            else if (b == 2) append(28, 1);
            else if (b == 29) append(29, 1);
            state = LITERAL;
            break;
        }
    }
    return out;
}

ScreenImage starting_image(std::uint8_t seed) {
    ScreenImage image;
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return image;
}

}  // namespace

// Input: one byte choosing full image or delta, then a whole SCREEN_FULL/SCREEN_DELTA payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0 || size > MAX_INPUT_BYTES) return 0;
    const UpdateKind kind = input[0] & 1 ? UpdateKind::delta : UpdateKind::full_image;
    // Exact-size copies: reading one byte past either is an AddressSanitizer report.
    const std::vector<std::uint8_t> payload(input + 1, input + size);

    const auto fields = read_screen_update_fields(payload);
    require(fields.has_value() == (payload.size() >= 6));
    if (fields) {
        require(fields->coded_cells.data() == payload.data() + 6);
        require(fields->coded_cells.size() == payload.size() - 6);
    }
    // Without leading fields the whole payload is still worth decoding as cells.
    const std::vector<std::uint8_t> coded =
        fields ? std::vector<std::uint8_t>(fields->coded_cells.begin(), fields->coded_cells.end())
               : payload;

    const ReferenceOutput reference = reference_decode(coded);
    const bool valid = !reference.overflow && reference.length == SCREEN_IMAGE_BYTES;
    const auto decoded = decode_screen_cells(coded);
    require(decoded.has_value() == valid);
    if (decoded) require(std::equal(decoded->begin(), decoded->end(), reference.bytes.begin()));

    const ScreenImage before = starting_image(input[0]);
    ScreenImage image = before;
    require(apply_screen_cells(coded, kind, image) == valid);
    for (std::size_t i = 0; i < image.size(); ++i) {
        const std::uint8_t expected = !valid ? before[i]
                                      : kind == UpdateKind::full_image
                                          ? (*decoded)[i]
                                          : static_cast<std::uint8_t>(before[i] ^ (*decoded)[i]);
        require(image[i] == expected);
    }
    return 0;
}
