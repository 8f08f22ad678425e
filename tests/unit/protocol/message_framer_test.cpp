// Framing the received byte stream: however the bytes are cut, the same messages come out.
#include "protocol/message_framer.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnel::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three messages: an empty payload, a short one and one with bytes that look like headers.
const Bytes STREAM = {
    0x00, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF,                    // SCREEN_RELEASED
    0x00, 0x03, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 'a', 0, 'b',       // SERVER_INFO
    0x00, 0x08, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0, 8, 0, 9, 0, 0, 0, 1,  // SCREEN_DELTA
};

struct Expected {
    std::uint32_t type;
    std::uint32_t parameter;
    Bytes payload;
};

// What STREAM must decode to. A header is 8 bytes, big-endian: two of payload length, two of type,
// four of parameter. So 00 03 00 0B is three payload bytes of type 11. The last payload repeats
// the shape of a header, and would come out as an extra message if the framer lost count.
const Expected MESSAGES[] = {
    {5, 0xFFFFFFFF, {}},
    {11, 0, {'a', 0, 'b'}},
    {9, 2, {0, 8, 0, 9, 0, 0, 0, 1}},
};

// Feeds first_cut bytes, then the rest in pieces of at most chunk bytes. A first_cut of 0 feeds an
// empty span, which must do no harm. The framer comes from the caller so that its state can be
// looked at afterwards.
std::vector<Message> frame_in_chunks(const Bytes& stream, std::size_t first_cut,
                                     std::size_t chunk, MessageFramer& framer) {
    std::vector<Message> out;
    auto deliver = [&](Message message) { out.push_back(std::move(message)); };
    std::span<const std::uint8_t> rest(stream);
    framer.feed(rest.first(first_cut), deliver);
    rest = rest.subspan(first_cut);
    while (!rest.empty()) {
        const std::size_t size = std::min(chunk, rest.size());
        framer.feed(rest.first(size), deliver);
        rest = rest.subspan(size);
    }
    return out;
}

TEST(MessageFramer, EveryCutOfTheStreamGivesTheSameMessages) {
    // STREAM is 35 bytes, so there are 36 first cuts, each with four chunk sizes. The first cut
    // shifts where the chunks fall, so boundaries land inside headers, inside payloads and exactly
    // between messages.
    for (std::size_t first_cut = 0; first_cut <= STREAM.size(); ++first_cut) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8}, STREAM.size()}) {
            MessageFramer framer;
            const auto messages = frame_in_chunks(STREAM, first_cut, chunk, framer);
            ASSERT_EQ(messages.size(), std::size(MESSAGES)) << first_cut << "/" << chunk;
            for (std::size_t i = 0; i < messages.size(); ++i) {
                EXPECT_EQ(messages[i].type, MESSAGES[i].type);
                EXPECT_EQ(messages[i].parameter, MESSAGES[i].parameter);
                EXPECT_EQ(messages[i].payload, MESSAGES[i].payload);
                EXPECT_EQ(messages[i].payload_length,
                          static_cast<std::int32_t>(MESSAGES[i].payload.size()));
            }
            // The stream ends on a message boundary, so nothing may be left half read.
            EXPECT_FALSE(framer.mid_message());
        }
    }
}

TEST(MessageFramer, NeverAsksForBytesOfTheNextMessage) {
    MessageFramer framer;
    EXPECT_EQ(framer.next_space().size(), 8u);
    const Bytes header = {0x00, 0x03, 0x00, 0x0B, 0, 0, 0, 0};
    std::ranges::copy(header, framer.next_space().begin());
    // The header is complete but its three payload bytes are still owed, so commit does not report
    // a whole message yet.
    EXPECT_FALSE(framer.commit(header.size()));
    EXPECT_TRUE(framer.mid_message());
    EXPECT_EQ(framer.next_space().size(), 3u);  // the payload and nothing beyond it
    // Asking for the space again without a commit gives the same place; commit is what moves it
    // on, here from three bytes to two.
    framer.next_space()[0] = 'x';
    EXPECT_FALSE(framer.commit(1));
    EXPECT_EQ(framer.next_space().size(), 2u);
}

struct ShortStreamCase {
    const char* name;
    std::size_t length;  // bytes of STREAM that arrive
    int delivered;
};

TEST(MessageFramer, AStreamThatStopsShortKeepsOnlyItsWholeMessages) {
    const ShortStreamCase cases[] = {
        {"inside the first header", 3, 0},
        {"after the first header", 8 + 0, 1},  // its payload is empty
        {"inside the second payload", 8 + 8 + 2, 1},
        {"after the second header", 8 + 8 + 3 + 8, 2},
        {"one byte short of the end", STREAM.size() - 1, 2},
    };
    for (const ShortStreamCase& test_case : cases) {
        MessageFramer framer;
        int delivered = 0;
        framer.feed(std::span(STREAM).first(test_case.length), [&](Message) { ++delivered; });
        EXPECT_EQ(delivered, test_case.delivered) << test_case.name;
        // The messages end at bytes 8, 19 and 35. Of the lengths tried, 8 is the one that falls on
        // such an end; 27, for example, stops right after the third header with its payload still
        // to come.
        EXPECT_EQ(framer.mid_message(), test_case.length != 8) << test_case.name;
    }
}

TEST(MessageFramer, TheLargestPayloadArrivesWhole) {
    // FF FF is 65535, the most that the two length bytes can say. A length read as a signed 16-bit
    // number would come out as -1.
    Bytes stream = {0xFF, 0xFF, 0x00, 0x08, 0, 0, 0, 1};
    for (std::size_t i = 0; i < 65535; ++i) stream.push_back(static_cast<std::uint8_t>(i));
    MessageFramer framer;
    std::vector<Message> out;
    framer.feed(stream, [&](Message message) { out.push_back(std::move(message)); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload_length, 65535);
    EXPECT_TRUE(std::equal(out[0].payload.begin(), out[0].payload.end(), stream.begin() + 8));
}

}  // namespace
}  // namespace varnel::protocol
