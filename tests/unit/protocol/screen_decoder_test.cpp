// Screen update decoding: the leading fields, every run form, bad streams, full and delta images.
#include "protocol/screen_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnel::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The coded form of a long run: 28, the fill byte, then the count with its low byte first. 4000 is
// 15 * 256 + 160, so it is written 160, 15. Two bytes hold at most 65535.
Bytes long_run(std::uint8_t fill, std::size_t count) {
    return {28, fill, static_cast<std::uint8_t>(count & 0xFF),
            static_cast<std::uint8_t>(count >> 8)};
}

// Pads a coded prefix up to a whole image, so a case can show what the prefix decodes to.
Bytes zeros(std::size_t count) { return long_run(0, count); }

// The expected image as (byte, count) runs that add up to SCREEN_IMAGE_BYTES.
Bytes runs(std::initializer_list<std::pair<std::uint8_t, std::size_t>> parts) {
    Bytes image;
    for (auto [byte, count] : parts) image.insert(image.end(), count, byte);
    return image;
}

// Every value but the three reserved ones, cycling, so position mistakes show.
Bytes literal_pattern() {
    Bytes bytes(SCREEN_IMAGE_BYTES);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The values run from 30 to 229, clear of 27, 28 and 29, so the pattern can also serve as
        // coded input in which each byte stands for itself.
        bytes[i] = static_cast<std::uint8_t>(30 + i % 200);
    }
    return bytes;
}

// Shows a wrong image by its first differing index rather than 4000 numbers.
std::string first_difference(const Bytes& actual, const Bytes& expected) {
    // Sizes are compared first, so a result that is merely cut short is reported as such, and
    // reaching the end below means that both are equal. An empty string stands for no difference.
    if (actual.size() != expected.size()) {
        return "size " + std::to_string(actual.size()) + " != " + std::to_string(expected.size());
    }
    auto [a, e] = std::ranges::mismatch(actual, expected);
    if (a == actual.end()) return "";
    return "byte " + std::to_string(a - actual.begin()) + ": " + std::to_string(*a) +
           " != " + std::to_string(*e);
}

struct DecodeCase {
    const char* name;
    Bytes coded;
    std::optional<Bytes> expected;  // none: the update is invalid
};

const std::nullopt_t invalid = std::nullopt;

TEST(ScreenDecoder, DecodesEveryRunFormToExactlyOneImage) {
    const Bytes pattern = literal_pattern();
    // A short run of 29s repeats coded bytes, and 29 29 stands for one 29. So 27, 29, 5 gives two
    // 29s and an open escape, which takes the following 2 and yields 28; with a count of 4 that 2
    // is a literal. Long runs are not halved. Decoding stops once 4000 bytes are out, but a run
    // that begins below 4000 and passes it is invalid: 3900 zeros and 255 coded 29s would make
    // 3900 + 127 = 4027.
    const DecodeCase cases[] = {
        {"a long run of 4000 blanks is a whole image", {28, 32, 160, 15}, runs({{32, 4000}})},
        {"a long run of 29s is not halved", {28, 65, 208, 7, 28, 29, 208, 7},
         runs({{65, 2000}, {29, 2000}})},
        {"a short run of 29s with an odd count leaves an escape for the next byte",
         concat({{27, 29, 5, 2}, zeros(3997)}), runs({{29, 2}, {28, 1}, {0, 3997}})},
        {"a short run of 29s with an even count returns to literals",
         concat({{27, 29, 4, 2}, zeros(3997)}), runs({{29, 2}, {2, 1}, {0, 3997}})},
        {"the three escape codes stand for 27, 28 and 29",
         concat({{29, 1, 29, 2, 29, 29}, zeros(3997)}),
         runs({{27, 1}, {28, 1}, {29, 1}, {0, 3997}})},
        {"any other escape code stands for nothing", concat({{29, 7, 65}, zeros(3999)}),
         runs({{65, 1}, {0, 3999}})},
        {"a short run repeats its fill byte up to 255 times", concat({{27, 65, 255}, zeros(3745)}),
         runs({{65, 255}, {0, 3745}})},
        {"a short run of length 0 adds nothing", concat({{27, 65, 0, 66}, zeros(3999)}),
         runs({{66, 1}, {0, 3999}})},
        {"a long run of length 0 adds nothing", concat({{28, 65, 0, 0, 66}, zeros(3999)}),
         runs({{66, 1}, {0, 3999}})},
        {"a short run may fill one of the reserved values 27 and 28",
         concat({{27, 27, 3, 27, 28, 2}, zeros(3995)}), runs({{27, 3}, {28, 2}, {0, 3995}})},
        {"4000 literals are a whole image in their order", pattern, pattern},
        {"coded bytes after the 4000th output byte are not read",
         {28, 32, 160, 15, 27, 65, 255, 28, 1, 255, 255, 29}, runs({{32, 4000}})},
        {"an escape left open by the 4000th byte is dropped", concat({zeros(3998), {27, 29, 5}}),
         runs({{0, 3998}, {29, 2}})},

        {"no coded cells at all are invalid", {}, invalid},
        {"cells that decode to 3999 bytes are invalid", long_run(32, 3999), invalid},
        {"a short run that starts below 4000 and ends beyond it is invalid",
         concat({zeros(3999), {27, 65, 2}}), invalid},
        {"a long run that starts below 4000 and ends beyond it is invalid",
         concat({zeros(3000), long_run(65, 1001)}), invalid},
        {"a long run of 65535 bytes is invalid", {28, 65, 255, 255}, invalid},
        {"a short run of 29s whose halves pass the end is invalid",
         concat({zeros(3900), {27, 29, 255}}), invalid},
        {"a stream that ends before a short run's count is invalid",
         concat({zeros(3990), {27, 65}}), invalid},
        {"a stream that ends before a long run's high byte is invalid",
         concat({zeros(3990), {28, 65, 10}}), invalid},
        {"a stream that ends inside an escape is invalid", concat({zeros(3999), {29}}), invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_screen_cells(c.coded);
        // Both sides must agree on whether there is an image before either is dereferenced; after
        // this, a decoded image implies that an expected one exists.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_EQ(first_difference(Bytes(decoded->begin(), decoded->end()), *c.expected), "");
        }
    }
}

struct FieldsCase {
    const char* name;
    Bytes payload;
    // Its coded_cells are left empty in the table and are not compared. The cells are checked
    // against the payload itself.
    std::optional<ScreenUpdateFields> expected;
};

TEST(ScreenDecoder, ReadsTheLeadingFieldsOnlyWhenAllSixBytesAreThere) {
    const FieldsCase cases[] = {
        {"sequence, column and row precede the cells", {0, 0, 1, 2, 10, 5, 28, 32},
         ScreenUpdateFields{0x102, 10, 5, {}}},
        {"exactly six bytes leave no cells", {0, 0, 0, 7, 1, 2}, ScreenUpdateFields{7, 1, 2, {}}},
        {"255 coordinates and an all-ones sequence are values, not errors",
         {255, 255, 255, 255, 255, 255, 29}, ScreenUpdateFields{0xFFFFFFFF, 255, 255, {}}},
        {"five bytes lack the row", {0, 0, 0, 1, 10}, std::nullopt},
        {"three bytes lack the sequence; the cells must not start inside the fields", {1, 2, 3},
         std::nullopt},
        {"an empty payload has no fields", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = read_screen_update_fields(c.payload);
        ASSERT_EQ(fields.has_value(), c.expected.has_value());
        if (!fields) continue;
        EXPECT_EQ(fields->sequence, c.expected->sequence);
        EXPECT_EQ(fields->cursor_column, c.expected->cursor_column);
        EXPECT_EQ(fields->cursor_row, c.expected->cursor_row);
        // The cells have to be a view into the payload starting at its seventh byte, not a copy,
        // so the payload must outlive the fields. With exactly six bytes the view is empty.
        EXPECT_EQ(fields->coded_cells.data(), c.payload.data() + 6);
        EXPECT_EQ(fields->coded_cells.size(), c.payload.size() - 6);
    }
}

TEST(ScreenDecoder, SixBytePayloadIsAnInvalidUpdate) {
    const Bytes payload = {0, 0, 0, 7, 1, 2};
    auto fields = read_screen_update_fields(payload);
    ASSERT_TRUE(fields.has_value());
    ScreenImage image{};
    // The fields can be read, so the failure has to come from the second step: no coded cells
    // decode to 0 of the 4000 bytes needed.
    EXPECT_FALSE(apply_screen_cells(fields->coded_cells, UpdateKind::full_image, image));
}

// An image that already holds something, so that copies, XORs and stray writes all show.
class ScreenImageUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        auto pattern = literal_pattern();
        std::ranges::copy(pattern, image.begin());
        // Kept untouched, so that each test can tell what the update changed.
        before = image;
    }

    // Copies the image into a vector, the form that first_difference compares.
    Bytes current() const { return Bytes(image.begin(), image.end()); }

    ScreenImage image{};
    ScreenImage before{};
};

TEST_F(ScreenImageUpdate, FullImageReplacesBothPlanes) {
    // 7 * 256 + 208 is 2000, so the first run fills the first half of the image and the second run
    // the other half. Nothing of the old pattern may remain.
    const Bytes coded = {28, 'A', 208, 7, 28, 0x1F, 208, 7};
    ASSERT_TRUE(apply_screen_cells(coded, UpdateKind::full_image, image));
    EXPECT_EQ(first_difference(current(), runs({{'A', 2000}, {0x1F, 2000}})), "");
}

TEST_F(ScreenImageUpdate, DeltaCombinesEveryByteByExclusiveOr) {
    // The halves get different masks, so using one for the other shows. Byte 0 holds 30 and
    // becomes 30 ^ 0x01 = 31; byte 2000 also holds 30 and becomes 30 ^ 0xF0 = 238.
    const Bytes coded = {28, 0x01, 208, 7, 28, 0xF0, 208, 7};
    ASSERT_TRUE(apply_screen_cells(coded, UpdateKind::delta, image));
    Bytes expected(before.begin(), before.end());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= i < 2000 ? 0x01 : 0xF0;
    EXPECT_EQ(first_difference(current(), expected), "");
}

TEST_F(ScreenImageUpdate, ZeroDeltaKeepsTheImageAndADeltaTwiceRestoresIt) {
    ASSERT_TRUE(apply_screen_cells(Bytes{28, 0, 160, 15}, UpdateKind::delta, image));
    EXPECT_EQ(image, before);

    // 200 + 3800 bytes, none of them zero, so each byte of the image changes. XOR with the same
    // value twice gives the first value back.
    const Bytes delta = concat({{27, 0x55, 200}, long_run(0xA5, 3800)});
    ASSERT_TRUE(apply_screen_cells(delta, UpdateKind::delta, image));
    // Without this check, a delta that did nothing at all would pass the test too.
    EXPECT_NE(image, before);
    ASSERT_TRUE(apply_screen_cells(delta, UpdateKind::delta, image));
    EXPECT_EQ(image, before);
}

TEST_F(ScreenImageUpdate, FailedDecodeLeavesTheImageUnchanged) {
    // The first three streams go wrong late, after 2000 or 3999 good bytes. A decoder that wrote
    // into the image as it went would have overwritten much of it by then, so the whole stream has
    // to be decoded before the image is touched.
    const std::pair<const char*, Bytes> bad_streams[] = {
        {"3999 good bytes and no more", long_run(0xAA, 3999)},
        {"3999 good bytes, then a run past the end",
         concat({long_run(0xAA, 3999), {27, 0xBB, 2}})},
        {"half an image, then a long run of 65535",
         concat({long_run(0xAA, 2000), {28, 0xBB, 255, 255}})},
        {"no cells", {}},
    };
    // SetUp runs once for the test, so all eight attempts work on the same image. It is compared
    // after each one, and the trace names the first stream and kind that did damage.
    for (UpdateKind kind : {UpdateKind::full_image, UpdateKind::delta}) {
        for (const auto& [name, coded] : bad_streams) {
            SCOPED_TRACE(std::string(name) + (kind == UpdateKind::delta ? " (delta)" : " (full)"));
            EXPECT_FALSE(apply_screen_cells(coded, kind, image));
            EXPECT_EQ(first_difference(current(), Bytes(before.begin(), before.end())), "");
        }
    }
}

}  // namespace
}  // namespace varnel::protocol
