// The question of why a relay refused, and its answer, as bytes.
#include "protocol/relay_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/hex_bytes.h"

namespace varnel::protocol {
namespace {

using test::hex;

Message received(const std::vector<std::uint8_t>& packet) {
    Message message = parse_header(std::span<const std::uint8_t, HEADER_SIZE>(packet.data(), HEADER_SIZE));
    message.payload.assign(packet.begin() + HEADER_SIZE, packet.end());
    return message;
}

// The question rides after the host's NUL, where relays read nothing: the request stays the
// same request to them.
TEST(RelayRefusal, TheQuestionLeavesTheRequestAsItWas) {
    const auto asking = build_proxy_connect_asking_why("srv", 2034, false);
    ASSERT_TRUE(asking);
    EXPECT_EQ(*asking, hex("00 09 00 08 00 00 F2 07 73 72 76 00 56 57 48 59 01"));
    const Message message = received(*asking);
    const auto request = parse_proxy_connect(message);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->host, "srv");
    EXPECT_EQ(request->port, 2034);
    EXPECT_TRUE(asks_for_refusal_reason(message));
}

TEST(RelayRefusal, OnlyTheWholeMarkAfterTheNulAsks) {
    const struct {
        const char* name;
        const char* packet;
        bool asks;
    } cases[] = {
        {"the original request", "00 04 00 08 00 00 F2 07 73 72 76 00", false},
        {"the mark with no NUL before it", "00 08 00 08 00 00 F2 07 73 56 57 48 59 01", false},
        {"half the mark", "00 06 00 08 00 00 F2 07 73 00 56 57 48 59", false},
        {"another type", "00 07 00 02 00 00 F2 07 73 00 56 57 48 59 01", false},
        {"the mark and more", "00 08 00 08 00 00 F2 07 73 00 56 57 48 59 01 FF", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(asks_for_refusal_reason(received(hex(c.packet))), c.asks);
    }
}

// The reason reaches the user's screen: nothing in it may act on the terminal.
TEST(RelayRefusal, TheReasonIsCutAndMadePrintable) {
    EXPECT_EQ(parse_proxy_refused(received(build_proxy_refused("connection refused"))),
              std::optional<std::string>("connection refused"));
    EXPECT_EQ(parse_proxy_refused(received(hex("00 05 00 0D 00 00 00 00 61 1B 5B 32 4A"))), std::optional<std::string>("a?[2J"));
    EXPECT_EQ(parse_proxy_refused(received(hex("00 03 00 0D 00 00 00 00 61 00 62"))), std::optional<std::string>("a"));
    EXPECT_EQ(parse_proxy_refused(received(build_proxy_refused(std::string(300, 'x'))))->size(), REFUSAL_REASON_MAX);
    EXPECT_FALSE(parse_proxy_refused(received(hex("00 01 00 0A 00 00 00 00 61"))));
}

}  // namespace
}  // namespace varnel::protocol
