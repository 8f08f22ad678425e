// The server's run-length coder: it round-trips through the client's decoder and is as short as
// any coding the decoder accepts.
#include "protocol/screen_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/screen_decoder.h"

namespace varnel::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using protocol::SCREEN_IMAGE_BYTES;

// The length of the shortest coding that the decoder turns into `cells`, found by trying every
// form at every position (positions reached with the decoder idle, or with an escape left open
// by an odd short run of 29s). Written from the decoder's rules, not from the encoder.
std::size_t shortest_possible_coding(const Bytes& cells) {
    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max() / 2;
    const std::size_t n = cells.size();
    std::vector<std::size_t> idle(n + 1, NONE), escape_open(n + 1, NONE);
    idle[0] = 0;
    auto relax = [](std::size_t& slot, std::size_t cost) { slot = std::min(slot, cost); };
    auto reserved = [](std::uint8_t b) { return b == 27 || b == 28 || b == 29; };
    for (std::size_t i = 0; i < n; ++i) {
        if (escape_open[i] != NONE && reserved(cells[i])) relax(idle[i + 1], escape_open[i] + 1);
        if (idle[i] == NONE) continue;
        relax(idle[i + 1], idle[i] + (reserved(cells[i]) ? 2 : 1));
        std::size_t run = 1;
        while (i + run < n && cells[i + run] == cells[i]) ++run;
        for (std::size_t length = 1; length <= run; ++length) {
            relax(idle[i + length], idle[i] + 4);
            if (cells[i] != 29 && length <= 255) relax(idle[i + length], idle[i] + 3);
            if (cells[i] == 29 && length <= 127) relax(idle[i + length], idle[i] + 3);
            // An odd count of 2 * length + 1 leaves one escape open after `length` 29s.
            if (cells[i] == 29 && length <= 127) relax(escape_open[i + length], idle[i] + 3);
        }
        // Count 1 opens an escape after no 29 at all.
        if (cells[i] == 29) relax(escape_open[i], idle[i] + 3);
    }
    return idle[n];
}

Bytes filled(std::uint8_t byte) { return Bytes(SCREEN_IMAGE_BYTES, byte); }

Bytes random_image(unsigned seed, std::vector<std::uint8_t> alphabet, int max_run) {
    std::mt19937 random(seed);
    Bytes image;
    while (image.size() < SCREEN_IMAGE_BYTES) {
        auto byte = alphabet[random() % alphabet.size()];
        image.insert(image.end(), 1 + random() % max_run, byte);
    }
    image.resize(SCREEN_IMAGE_BYTES);
    return image;
}

Bytes every_byte_value() {
    Bytes image(SCREEN_IMAGE_BYTES);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

// Runs of every length around the form boundaries, for the three reserved bytes and a plain one.
Bytes boundary_runs() {
    Bytes image;
    const std::size_t lengths[] = {1, 2, 3, 4, 126, 127, 128, 254, 255, 256};
    for (std::uint8_t byte : {27, 28, 29, 65}) {
        for (std::size_t length : lengths) {
            image.insert(image.end(), length, byte);
            image.push_back(0);
        }
    }
    image.resize(SCREEN_IMAGE_BYTES, 0);
    return image;
}

// Lone 27s and 28s right after short runs of 29s: the odd-count form saves a byte there.
Bytes escapes_before_lone_reserved() {
    Bytes image;
    for (std::size_t length = 1; length < 6; ++length) {
        for (std::uint8_t lone : {27, 28}) {
            image.insert(image.end(), length, 29);
            image.push_back(lone);
            image.push_back(65);
        }
    }
    image.resize(SCREEN_IMAGE_BYTES, 0);
    return image;
}

struct ImageCase {
    const char* name;
    std::function<Bytes()> image;
};

const ImageCase image_cases[] = {
    {"blank image", [] { return filled(0); }},
    {"spaces on grey", [] { Bytes b = filled(' '); std::fill(b.begin() + 2000, b.end(), 7); return b; }},
    {"full of 27", [] { return filled(27); }},
    {"full of 28", [] { return filled(28); }},
    {"full of 29", [] { return filled(29); }},
    {"every byte value, no runs", every_byte_value},
    {"runs at every form boundary", boundary_runs},
    {"29 runs before lone 27 and 28", escapes_before_lone_reserved},
    {"random reserved-heavy short runs", [] { return random_image(1, {0, 27, 28, 29, 65}, 6); }},
    {"random long runs", [] { return random_image(2, {0, 29, 32, 176}, 400); }},
    {"random bytes", [] { return random_image(3, [] { Bytes all(256); for (int i = 0; i < 256; ++i) all[i] = i; return all; }(), 1); }},
};

class EncoderImages : public testing::TestWithParam<ImageCase> {};

TEST_P(EncoderImages, RoundTripsThroughTheDecoderInTheShortestForm) {
    const Bytes image = GetParam().image();
    ASSERT_EQ(image.size(), SCREEN_IMAGE_BYTES);
    const Bytes coded = encode_screen_cells(image);

    auto decoded = protocol::decode_screen_cells(coded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::ranges::equal(*decoded, image));
    EXPECT_LE(coded.size(), literal_coding_length(image));
    EXPECT_EQ(coded.size(), shortest_possible_coding(image));
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderImages, testing::ValuesIn(image_cases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

TEST(ScreenEncoder, CodesTheSmallFormsExactly) {
    struct Case {
        const char* name;
        Bytes cells;
        Bytes coded;
    };
    const Case cases[] = {
        {"plain bytes stay literal", {65, 66}, {65, 66}},
        {"reserved bytes are escaped", {27, 28, 29}, {29, 1, 29, 2, 29, 29}},
        {"three equal bytes stay literal", {7, 7, 7}, {7, 7, 7}},
        {"four equal bytes make a short run", {7, 7, 7, 7}, {27, 7, 4}},
        {"two 29s make a short run of count 4", {29, 29}, {27, 29, 4}},
        {"300 bytes make a long run", Bytes(300, 9), {28, 9, 44, 1}},
        {"a lone 27 closes an odd run of 29s", {29, 29, 27}, {27, 29, 5, 1}},
        {"nothing codes to nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_screen_cells(c.cells), c.coded) << c.name;
    }
}

TEST(ScreenEncoder, AppendsAfterWhatTheBufferHeld) {
    Bytes coded = {1, 2};
    encode_screen_cells(Bytes{65}, coded);
    EXPECT_EQ(coded, (Bytes{1, 2, 65}));
}

}  // namespace
}  // namespace varnel::protocol
