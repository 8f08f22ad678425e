// Every message byte for byte, each builder against the reading that is its inverse, the
// payload-length rule and header parsing.
#include "support/hex_bytes.h"
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace varnel::protocol {
namespace {

using test::hex;
using test::to_hex;

// Each byte holds its own index, so a reversed or word-swapped digest would no longer read 00 01
// 02 up to 0F in the expected packet.
Digest counting_digest() {
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    return digest;
}

// One builder call and the packet it must give. The builder has already run when the table is set
// up, so `built` holds finished bytes, while `expected` is spaced hex text that the test decodes.
struct BuiltPacketCase {
    const char* name;
    std::vector<std::uint8_t> built;
    const char* expected;
};

// The expected text reads as a two-byte payload length, a two-byte type and a four-byte parameter,
// then the payload. For "srv" the length is 00 04, three letters plus the NUL. Port 2034 is 0x07F2
// and goes out as F2 07, and 16800 is 0x41A0 and goes out as A0 41, whereas the other numbers are
// big-endian.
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
        // Decoding the expected text and formatting it again puts both sides in the same notation,
        // so a failure prints two comparable hex strings.
        EXPECT_EQ(to_hex(c.built), to_hex(hex(c.expected)));
    }
}

TEST(WirePackets, ProxyConnectRefusesAHostThatCannotFitInOnePacket) {
    // The NUL takes one byte of the payload, so the longest host has 65534 characters and fills
    // the 65535 bytes that two length bytes can describe.
    const std::string longest_host(MAX_PAYLOAD_LENGTH - 1, 'h');
    auto fits = build_proxy_connect(longest_host, 2034, false);
    ASSERT_TRUE(fits.has_value());
    // The length field counts the payload alone, which is why it reads FF FF although the packet
    // is longer by the header.
    EXPECT_EQ(fits->size(), HEADER_SIZE + MAX_PAYLOAD_LENGTH);
    EXPECT_EQ((*fits)[0], 0xFF);
    EXPECT_EQ((*fits)[1], 0xFF);

    // One more character would need a payload of 65536 bytes. The builder reports this with an
    // empty result, where packet_new ends the process for such a length.
    EXPECT_FALSE(build_proxy_connect(longest_host + "h", 2034, false).has_value());
}

// The length argument is a signed int with a special value, PAYLOAD_LENGTH_OF_TYPE, that asks for
// the type's own length. It must differ from 0, because 0 is a real request for no payload: type 9
// gives 4 bytes with the special value and none with 0.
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
        // The four bytes of this parameter all differ, so a swap between writing and reading would
        // show.
        Packet packet = packet_new(c.type, 0x11223344, c.payload_length_argument);
        EXPECT_EQ(packet.payload_length, c.expected_payload_length);
        // This has to stop the test on a mismatch, because taking the first HEADER_SIZE bytes of a
        // shorter buffer is undefined behaviour.
        ASSERT_EQ(packet.buffer.size(), HEADER_SIZE + c.expected_payload_length);
        // Reading the header back ties packet_new to parse_header: the length must agree in the
        // returned struct, in the buffer size and in the bytes written.
        Message header = parse_header(std::span(packet.buffer).first<HEADER_SIZE>());
        EXPECT_EQ(header.payload_length, c.expected_payload_length);
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.parameter, 0x11223344u);
    }
}

// The type field is two bytes wide, so 0x12345 is written as 23 45. The extra high bit must vanish
// and not spill into the length field in front of it, which stays 00 00.
TEST(WirePackets, PacketNewWritesOnlyTheLow16BitsOfTheType) {
    Packet packet = packet_new(0x12345, 0, 0);
    EXPECT_EQ(to_hex(packet.buffer), "00 00 23 45 00 00 00 00");
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the stop does not
// end the test run. 65536 is the first length too large for two bytes, and -2 shows that not every
// negative number passes for the special value. GoogleTest runs suites named DeathTest ahead of
// the others.
TEST(WirePacketsDeathTest, PacketNewStopsOnALengthTheHeaderCannotDescribe) {
    EXPECT_DEATH(packet_new(2, 0, 65536), "payload length 65536");
    EXPECT_DEATH(packet_new(2, 0, -2), "payload length -2");
}

// The length is a signed 32-bit number while type and parameter are unsigned, so 65535 has to
// arrive as a positive value.
struct HeaderCase {
    const char* name;
    const char* bytes;
    std::int32_t payload_length;
    std::uint32_t type;
    std::uint32_t parameter;
};

// The high-bit row guards against sign extension: 80 01 must give 32769, where a signed 16-bit
// reading would give -32767.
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
        // The decoded bytes need a name of their own, because the span on the next line refers to
        // them and does not keep them alive.
        auto bytes = hex(c.bytes);
        Message message = parse_header(std::span(bytes).first<HEADER_SIZE>());
        EXPECT_EQ(message.payload_length, c.payload_length);
        EXPECT_EQ(message.type, c.type);
        EXPECT_EQ(message.parameter, c.parameter);
        // parse_header leaves the payload empty even when the length says 65535. Filling it is up
        // to the caller, as `received` does below.
        EXPECT_TRUE(message.payload.empty());
    }
}

// The lengths follow from the parts. The list with two screens has 4 + 5 bytes for "Main" and 4 +
// 1 for the unnamed screen, together 14 or 00 0E. An update has 4 bytes of sequence, 2 of cursor
// and 4 of cells, together 10 or 00 0A.
TEST(WirePackets, EveryServerMessageHasItsExactBytes) {
    const std::vector<std::uint8_t> coded_cells = {0x1C, 0x20, 0xA0, 0x0F};
    // The second screen has no name, so its record must still end in a NUL, and its id has four
    // different bytes to expose a wrong byte order.
    const ScreenRecord two_screens[] = {{5, "Main"}, {0x01020304, ""}};
    const BuiltPacketCase cases[] = {
        {"auth rejected is a header and nothing more", build_auth_rejected(), "00 00 00 02 00 00 00 00"},
        {"auth accepted is a header and nothing more", build_auth_accepted(), "00 00 00 03 00 00 00 00"},
        {"server info ends both texts in a NUL", build_server_info("SRV", "x"),
         "00 06 00 0B 00 00 00 00 53 52 56 00 78 00"},
        {"server info with empty texts is two NULs", build_server_info("", ""), "00 02 00 0B 00 00 00 00 00 00"},
        {"screen list names the active screen in the parameter", build_screen_list(5, two_screens),
         "00 0E 00 04 00 00 00 05 00 00 00 05 4D 61 69 6E 00 01 02 03 04 00"},
        {"screen list without screens is a header alone", build_screen_list(0, {}), "00 00 00 04 00 00 00 00"},
        {"screen released names the screen in the parameter", build_screen_released(7),
         "00 00 00 05 00 00 00 07"},
        {"full image: sequence, cursor column, cursor row, the coded cells",
         build_screen_update(UpdateKind::full_image, 2, {0x01020304, 10, 5, coded_cells}),
         "00 0A 00 08 00 00 00 02 01 02 03 04 0A 05 1C 20 A0 0F"},
        {"delta differs from the full image only in its type",
         build_screen_update(UpdateKind::delta, 2, {0x01020304, 10, 5, coded_cells}),
         "00 0A 00 09 00 00 00 02 01 02 03 04 0A 05 1C 20 A0 0F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.built), to_hex(hex(c.expected)));
    }
}

// A packet as the other side's framer hands it over: the header parsed, the payload behind it.
Message received(const std::vector<std::uint8_t>& packet) {
    // The packet must hold at least HEADER_SIZE bytes, since the span does not check this.
    Message message = parse_header(std::span(packet).first<HEADER_SIZE>());
    // The payload is copied, so callers may pass a builder's temporary result and keep using the
    // message afterwards.
    message.payload.assign(packet.begin() + HEADER_SIZE, packet.end());
    // An ASSERT would not compile in a function that returns a value, so a wrong length is
    // recorded as a failure and the message is still returned.
    EXPECT_EQ(static_cast<std::size_t>(message.payload_length), message.payload.size());
    return message;
}

// Each value built into a message of `type` and read back from its payload.
template <typename Value, typename Build, typename Parse>
void expect_round_trips(std::initializer_list<Value> values, std::uint32_t type, Build build, Parse parse) {
    for (const Value& value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        const Message message = received(build(value));
        EXPECT_EQ(message.type, type);
        // A reading that finds nothing never equals a value, so a failed parse shows up here as an
        // ordinary mismatch.
        EXPECT_EQ(parse(message.payload), value);
    }
}

TEST(WireRoundTrips, FixedSizeFieldsComeBackWhole) {
    // 0x00FF and 0xFF00 turn into each other when bytes are swapped, and 0xFFFF would change if
    // the code were widened with its sign.
    expect_round_trips<std::uint16_t>(
        {0x0000, 0x411E, 0x0D1C, 0x00FF, 0xFF00, 0xFFFF}, KEY,
        [](std::uint16_t code) { return build_key(9, code); }, parse_key);
    // The value type is spelled out because 0 is an int and 0x80000000 is unsigned, so the
    // compiler could not deduce one type for the whole list.
    expect_round_trips<std::uint32_t>(
        {0, 1, 0x01020304, 0x80000000, 0xFFFFFFFF}, SCREEN_ACK,
        [](std::uint32_t sequence) { return build_screen_ack(3, sequence); }, parse_screen_ack);
}

struct ProxyConnectCase {
    const char* name;
    std::string host;
    std::uint16_t port;
    bool use_spx;
};

// Port 0x0100 travels as 00 01, low byte first, and would come back as 1 if builder and reader
// disagreed on the order. Ports 0 and 0xFFFF cover both ends of the range, and neither is treated
// as a missing port.
TEST(WireRoundTrips, ProxyConnectRequestsComeBackWhole) {
    const ProxyConnectCase cases[] = {
        {"a name over TCP", "srv.example", 2034, false},
        {"an address over SPX", "10.0.0.5", 16800, true},
        {"ports whose bytes differ only in order", "a", 0x0100, false},
        {"the lowest port", "b", 0, true},
        {"the highest port", "c", 0xFFFF, false},
        {"a host as long as the relay takes", std::string(255, 'h'), 2035, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = parse_proxy_connect(received(build_proxy_connect(c.host, c.port, c.use_spx).value()));
        // The fields below are read through `request`, which is undefined when it is empty, so the
        // test must stop here on a failed parse.
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->host, c.host);
        EXPECT_EQ(request->port, c.port);
        EXPECT_EQ(request->use_spx, c.use_spx);
    }
}

struct ServerInfoCase {
    const char* name;
    std::string server_name;
    std::string description;
};

TEST(WireRoundTrips, ServerTextsComeBackWhole) {
    const ServerInfoCase cases[] = {
        {"both texts", "SRV1", "Lab server, second floor"},
        {"an empty description", "SRV1", ""},
        {"an empty name", "", "nameless"},
        {"both empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Message message = received(build_server_info(c.server_name, c.description));
        EXPECT_EQ(message.type, SERVER_INFO);
        const ServerInfo info = parse_server_info(message.payload);
        // The parsed texts are optional, and an absent text does not equal an empty one. The rows
        // with empty texts therefore prove that a lone NUL is read back as a text that is present
        // but empty.
        EXPECT_EQ(info.name, c.server_name);
        EXPECT_EQ(info.description, c.description);
    }
}

// Every record the reader finds, until the payload ends or a record is cut short.
std::vector<ScreenRecord> read_all_records(ByteReader& reader) {
    std::vector<ScreenRecord> records;
    // The loop relies on each successful read moving the reader's position forward. A payload that
    // ends exactly after a record ends the loop without another read.
    while (reader.position < reader.data.size()) {
        std::optional<ScreenRecord> record = reader_screen_record(reader);
        // Stopping here leaves the reader's error flag as it is, so the caller can tell a list
        // that was cut short from one that simply ended.
        if (!record) break;
        records.push_back(std::move(*record));
    }
    return records;
}

TEST(WireRoundTrips, ScreenListsComeBackWhole) {
    // Id 1 appears twice with different names, so records must not be merged by id. Id 0x00010000
    // contains zero bytes, which must not be taken for the end of a name.
    const std::vector<std::vector<ScreenRecord>> lists = {
        {},
        {{1, "Main"}},
        {{1, "Main"}, {0xFFFFFFFF, ""}, {0x00010000, "Logger Screen"}, {1, "Main again"}},
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(i);
        const Message message = received(build_screen_list(77, lists[i]));
        EXPECT_EQ(message.type, SCREEN_LIST);
        EXPECT_EQ(message.parameter, 77u);
        ByteReader reader = reader_new(message.payload);
        const std::vector<ScreenRecord> records = read_all_records(reader);
        // Consuming the payload to its last byte is no error, and neither is the empty list, for
        // which the loop never reads.
        EXPECT_FALSE(reader.error);
        // The counts must match before the loop below indexes both lists with the same `k`.
        ASSERT_EQ(records.size(), lists[i].size());
        for (std::size_t k = 0; k < records.size(); ++k) {
            EXPECT_EQ(records[k].id, lists[i][k].id);
            EXPECT_EQ(records[k].name, lists[i][k].name);
        }
    }
}

TEST(WireRoundTrips, ScreenUpdatesComeBackWhole) {
    const std::vector<std::uint8_t> coded_cells = {0x1C, 0x20, 0xA0, 0x0F, 0x1B, 0x41, 0x05};
    for (UpdateKind kind : {UpdateKind::full_image, UpdateKind::delta}) {
        // The first set has no cells, so its payload is just the six fixed bytes and must still be
        // accepted. Column 255 is the largest value a byte holds and must come back unclipped.
        for (const ScreenUpdateFields& sent : {ScreenUpdateFields{0, 0, 0, {}},
                                               ScreenUpdateFields{0xFFFFFFFF, 79, 24, coded_cells},
                                               ScreenUpdateFields{42, 255, 3, coded_cells}}) {
            SCOPED_TRACE(sent.sequence);
            const Message message = received(build_screen_update(kind, 6, sent));
            EXPECT_EQ(message.type, kind == UpdateKind::full_image ? SCREEN_FULL : SCREEN_DELTA);
            EXPECT_EQ(message.parameter, 6u);
            const auto fields = read_screen_update_fields(message.payload);
            ASSERT_TRUE(fields.has_value());
            EXPECT_EQ(fields->sequence, sent.sequence);
            EXPECT_EQ(fields->cursor_column, sent.cursor_column);
            EXPECT_EQ(fields->cursor_row, sent.cursor_row);
            // The comparison goes element by element, so the two sides need not be the same kind
            // of container, and a difference in length also fails it.
            EXPECT_TRUE(std::ranges::equal(fields->coded_cells, sent.coded_cells));
        }
    }
}

// The readings return different types, so each row wraps its own in a function that only tells
// whether a value was found. Lambdas without captures convert to this plain function pointer.
struct ShortPayloadCase {
    const char* name;
    const char* payload;
    bool (*parses)(const std::vector<std::uint8_t>& payload);
};

// Each payload is one byte short of the smallest valid one: 1 of 2 for a key, 3 of 4 for a
// sequence and 5 of 6 for an update.
TEST(WireReadings, PayloadsTooShortForTheirMessageReadAsNone) {
    const ShortPayloadCase cases[] = {
        {"a key code of one byte", "41", [](const auto& p) { return parse_key(p).has_value(); }},
        {"a sequence of three bytes", "00 00 01", [](const auto& p) { return parse_screen_ack(p).has_value(); }},
        {"an update without its cursor row", "00 00 00 01 05",
         [](const auto& p) { return read_screen_update_fields(p).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.parses(hex(c.payload)));
    }
}

// The trailing FF must neither spoil the reading nor shift into the value, so 41 1E FF still gives
// 0x411E.
TEST(WireReadings, BytesAfterAFixedSizeFieldAreIgnored) {
    EXPECT_EQ(parse_key(hex("41 1E FF")), 0x411E);
    EXPECT_EQ(parse_screen_ack(hex("00 00 00 07 FF")), 7u);
}

// An absent text and an empty one are different results here, which is why both expectations are
// optional.
struct ServerInfoReadingCase {
    const char* name;
    const char* payload;
    std::optional<std::string> server_name;
    std::optional<std::string> description;
};

// In 53 00 45 the NUL ends the name "S" and the rest becomes the description "E". With 53 00
// nothing follows the NUL, so the description is absent, whereas build_server_info sends a second
// NUL for an empty one.
TEST(WireReadings, ServerInfoKeepsWhatThePayloadHolds) {
    const ServerInfoReadingCase cases[] = {
        {"an empty payload holds neither text", "", std::nullopt, std::nullopt},
        {"a name without its NUL runs to the end", "53 52 56", "SRV", std::nullopt},
        {"a name and nothing after it", "53 00", "S", std::nullopt},
        {"a description without its NUL runs to the end", "53 00 45", "S", "E"},
        {"bytes after the description are ignored", "53 00 45 00 58 00", "S", "E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerInfo info = parse_server_info(hex(c.payload));
        EXPECT_EQ(info.name, c.server_name);
        EXPECT_EQ(info.description, c.description);
    }
}

TEST(WireReadings, AScreenListCutShortEndsInTheReadersError) {
    // The first six bytes form a complete record, id 1 and name "A", which must survive the
    // failure of the next.
    const auto payload = hex("00 00 00 01 41 00 00 00 00");  // a second id cut after three bytes
    ByteReader reader = reader_new(payload);
    const std::vector<ScreenRecord> records = read_all_records(reader);
    EXPECT_TRUE(reader.error);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "A");

    // All four id bytes are there but no byte of a name follows, so this record is cut short too
    // and must set the error.
    const auto id_alone = hex("00 00 00 02");
    ByteReader no_name = reader_new(id_alone);
    EXPECT_FALSE(reader_screen_record(no_name).has_value());
    EXPECT_TRUE(no_name.error);
}

// `use_spx` has a default so that rows expecting TCP or no request can leave it out.
struct ProxyConnectReadingCase {
    const char* name;
    const char* packet;
    std::optional<std::string> host;  // none: not a request
    bool use_spx = false;
};

// The SPX row sets the flag in byte 5, although the builder writes it in byte 4, so the reader has
// to accept either. All rows carry the port as F2 07, which is why one fixed 2034 serves as the
// expectation.
TEST(WireReadings, ProxyConnectNeedsItsTypeAndAHost) {
    const ProxyConnectReadingCase cases[] = {
        {"a host without its NUL runs to the end", "00 03 00 08 00 00 F2 07 73 72 76", "srv"},
        {"the host ends at the first NUL", "00 05 00 08 00 00 F2 07 61 00 62 63 00", "a"},
        {"any byte of the flag's two asks for SPX", "00 02 00 08 00 01 F2 07 61 00", "a", true},
        {"an empty host is no request", "00 01 00 08 00 00 F2 07 00", std::nullopt},
        {"no payload is no request", "00 00 00 08 00 00 F2 07", std::nullopt},
        {"another type is no request", "00 02 00 02 00 00 F2 07 61 00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = parse_proxy_connect(received(hex(c.packet)));
        // After this check both sides are present or both are absent, so once `request` holds a
        // value, `c.host` can be dereferenced as well.
        ASSERT_EQ(request.has_value(), c.host.has_value());
        if (!request) continue;
        EXPECT_EQ(request->host, *c.host);
        EXPECT_EQ(request->port, 2034);
        EXPECT_EQ(request->use_spx, c.use_spx);
    }
}

}  // namespace
}  // namespace varnel::protocol
