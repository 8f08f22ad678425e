// Outgoing packets byte for byte, the payload-length rule and header parsing.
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
using test::to_hex;

Digest counting_digest() {
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    return digest;
}

struct BuiltPacketCase {
    const char* name;
    std::vector<std::uint8_t> built;
    const char* expected;
};

TEST(WirePackets, EveryClientMessageHasItsExactBytes) {
    const BuiltPacketCase cases[] = {
        {"proxy connect over TCP sends the port low byte first",
         build_proxy_connect("srv", 2034, false).value(), "00 04 00 08 00 00 F2 07 73 72 76 00"},
        {"proxy connect over SPX sets the flag in byte 4",
         build_proxy_connect("srv", 16800, true).value(), "00 04 00 08 01 00 A0 41 73 72 76 00"},
        {"proxy connect with an empty host sends the NUL alone",
         build_proxy_connect("", 2035, false).value(), "00 01 00 08 00 00 F3 07 00"},
        {"screen ack carries the sequence value big-endian", build_screen_ack(3, 0x01020304),
         "00 04 00 09 00 00 00 03 01 02 03 04"},
        {"screen start is a header and nothing more", build_screen_start(0x00010002),
         "00 00 00 02 00 01 00 02"},
        {"screen stop is a header and nothing more", build_screen_stop(0xA0B0C0D0),
         "00 00 00 03 A0 B0 C0 D0"},
        {"screen activate is a header and nothing more", build_screen_activate(7),
         "00 00 00 04 00 00 00 07"},
        {"key sends the character before the scan code", build_key(2, 0x411E),
         "00 02 00 05 00 00 00 02 41 1E"},
        {"auth response sends the digest bytes in their natural order",
         build_auth_response(counting_digest()),
         "00 10 00 01 00 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.built), to_hex(hex(c.expected)));
    }
}

TEST(WirePackets, ProxyConnectRefusesAHostThatCannotFitInOnePacket) {
    const std::string longest_host(MAX_PAYLOAD_LENGTH - 1, 'h');
    auto fits = build_proxy_connect(longest_host, 2034, false);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), HEADER_SIZE + MAX_PAYLOAD_LENGTH);
    EXPECT_EQ((*fits)[0], 0xFF);
    EXPECT_EQ((*fits)[1], 0xFF);

    EXPECT_FALSE(build_proxy_connect(longest_host + "h", 2034, false).has_value());
}

struct PacketNewCase {
    const char* name;
    std::uint32_t type;
    int payload_length_argument;
    int expected_payload_length;
};

TEST(WirePackets, PacketNewTakesThePayloadLengthFromTheTypeUnlessGivenOne) {
    const PacketNewCase cases[] = {
        {"type 1 carries a 16-byte digest", 1, PAYLOAD_LENGTH_OF_TYPE, 16},
        {"type 5 carries a 2-byte key code", 5, PAYLOAD_LENGTH_OF_TYPE, 2},
        {"type 9 carries a 4-byte sequence value", 9, PAYLOAD_LENGTH_OF_TYPE, 4},
        {"any other type carries nothing", 8, PAYLOAD_LENGTH_OF_TYPE, 0},
        {"an explicit 0 overrides the rule of type 9", 9, 0, 0},
        {"an explicit length overrides the rule of type 2", 2, 300, 300},
        {"the largest length the header can hold", 3, 65535, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet packet = packet_new(c.type, 0x11223344, c.payload_length_argument);
        EXPECT_EQ(packet.payload_length, c.expected_payload_length);
        ASSERT_EQ(packet.buffer.size(), HEADER_SIZE + c.expected_payload_length);
        Message header = parse_header(std::span(packet.buffer).first<HEADER_SIZE>());
        EXPECT_EQ(header.payload_length, c.expected_payload_length);
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.parameter, 0x11223344u);
    }
}

TEST(WirePackets, PacketNewWritesOnlyTheLow16BitsOfTheType) {
    Packet packet = packet_new(0x12345, 0, 0);
    EXPECT_EQ(to_hex(packet.buffer), "00 00 23 45 00 00 00 00");
}

TEST(WirePacketsDeathTest, PacketNewStopsOnALengthTheHeaderCannotDescribe) {
    EXPECT_DEATH(packet_new(2, 0, 65536), "payload length 65536");
    EXPECT_DEATH(packet_new(2, 0, -2), "payload length -2");
}

struct HeaderCase {
    const char* name;
    const char* bytes;
    std::int32_t payload_length;
    std::uint32_t type;
    std::uint32_t parameter;
};

TEST(WireHeaders, ParseHeaderReadsEveryFieldBigEndianAndUnsigned) {
    const HeaderCase cases[] = {
        {"empty payload, all-ones parameter", "00 00 00 05 FF FF FF FF", 0, 5, 0xFFFFFFFF},
        {"largest payload", "FF FF 00 0B 00 00 00 00", 65535, 11, 0},
        {"high bits in every field stay unsigned", "80 01 AB CD 80 00 00 01", 0x8001, 0xABCD,
         0x80000001},
        {"bytes are not swapped", "01 02 03 04 05 06 07 08", 0x0102, 0x0304, 0x05060708},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = hex(c.bytes);
        Message message = parse_header(std::span(bytes).first<HEADER_SIZE>());
        EXPECT_EQ(message.payload_length, c.payload_length);
        EXPECT_EQ(message.type, c.type);
        EXPECT_EQ(message.parameter, c.parameter);
        EXPECT_TRUE(message.payload.empty());
    }
}

}  // namespace
}  // namespace varnel::protocol
