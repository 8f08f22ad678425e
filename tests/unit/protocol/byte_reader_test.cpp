// The ByteReader over received payloads: values, positions and the sticky error flag.
#include "support/hex_bytes.h"
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace varnel::protocol {
namespace {

using test::hex;

enum class Read { u32, byte, string };

// Puts a text in quotes and writes bytes outside 32 to 126 as \xNN, so that expected lines stay
// plain ASCII and a failed comparison can be read.
std::string shown_text(const std::string& text) {
    std::string out = "\"";
    char escaped[8];
    // Unsigned on purpose: as a signed char, 0xC4 would fail the range test but print as FFFFFFC4,
    // which does not fit the buffer.
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// One line per read: the value, the position after it and whether the flag is set,
// e.g. "0000002A @4" or "255 @4 error".
std::string perform(ByteReader& reader, Read read) {
    char value[16];
    std::string line;
    switch (read) {
    case Read::u32:
        // Always eight digits, so the failure value shows as FFFFFFFF. Only the flag tells it from
        // a real all-ones number.
        std::snprintf(value, sizeof value, "%08X", reader_u32(reader));
        line = value;
        break;
    case Read::byte: line = std::to_string(reader_byte(reader)); break;
    case Read::string: {
        auto text = reader_string(reader);
        // A missing text is the bare word none and an empty one is a pair of quotes, so the two
        // cannot be confused in a transcript.
        line = text ? shown_text(*text) : "none";
        break;
    }
    }
    // Added in a statement of its own, after the read, because the read is what moves the
    // position.
    line += " @" + std::to_string(reader.position);
    // The flag is never cleared, so once one read has failed every later line of that transcript
    // ends in "error", even where the value is good.
    if (reader.error) line += " error";
    return line;
}

struct ReaderCase {
    const char* name;
    const char* payload;
    // Matches expected entry for entry, since each read adds one line.
    std::vector<Read> reads;
    std::vector<std::string> expected;
};

TEST(ByteReader, ReadsValuesAndFlagsShortPayloads) {
    using enum Read;
    // In the last row the positions add up as 4 for the number, 5 for MAIN and its NUL (9), 4 more
    // (13) and the 3 letters of LOG (16), the payload's end.
    const ReaderCase cases[] = {
        {"a u32 is big-endian; a byte past the end is 255 and sets the flag", "00 00 00 2A",
         {u32, byte},
         {"0000002A @4", "255 @4 error"}},
        {"a u32 over three bytes fails without moving, so the bytes stay readable", "01 02 03",
         {u32, byte, byte, byte},
         {"FFFFFFFF @0 error", "1 @1 error", "2 @2 error", "3 @3 error"}},
        {"a u32 straddling the end fails after a good one", "00 00 00 01 02 03 04",
         {u32, u32, byte},
         {"00000001 @4", "FFFFFFFF @4 error", "2 @5 error"}},
        {"an all-ones u32 that is really there does not set the flag", "FF FF FF FF",
         {u32},
         {"FFFFFFFF @4"}},
        {"every read of an empty payload fails", "",
         {byte, u32, string},
         {"255 @0 error", "FFFFFFFF @0 error", "none @0 error"}},
        {"a text without its NUL is returned whole; the next one is none", "61 62 63",
         {string, string},
         {"\"abc\" @3", "none @3 error"}},
        {"a NUL at the position is an empty text", "00 61 00",
         {string, string, string},
         {"\"\" @1", "\"a\" @3", "none @3 error"}},
        {"text bytes above 127 are kept as they are", "C4 E9 00",
         {string},
         {"\"\\xC4\\xE9\" @3"}},
        {"a screen list whose last name lacks its NUL reads to the end",
         "00 00 00 01 4D 41 49 4E 00 00 00 00 02 4C 4F 47",
         {u32, string, u32, string, u32},
         {"00000001 @4", "\"MAIN\" @9", "00000002 @13", "\"LOG\" @16", "FFFFFFFF @16 error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = hex(c.payload);
        ByteReader reader = reader_new(payload);
        std::vector<std::string> transcript;
        // All reads of a row share one reader, so position and flag carry over from one to the
        // next.
        for (Read read : c.reads) transcript.push_back(perform(reader, read));
        EXPECT_EQ(transcript, c.expected);
    }
}

TEST(ByteReader, APositionBeyondTheDataReadsNothing) {
    auto payload = hex("01 02 03 04");
    ByteReader reader = reader_new(payload);
    // Two past the end of four bytes. A bounds check that subtracts the position from the size
    // would wrap around in unsigned arithmetic and let these reads through.
    reader.position = 6;
    EXPECT_EQ(reader_u32(reader), READER_U32_ON_ERROR);
    EXPECT_EQ(reader_byte(reader), READER_BYTE_ON_ERROR);
    EXPECT_FALSE(reader_string(reader).has_value());
    EXPECT_TRUE(reader.error);
    // None of the three failed reads moved the position, nor was it pulled back to the end.
    EXPECT_EQ(reader.position, 6u);
}

}  // namespace
}  // namespace varnel::protocol
