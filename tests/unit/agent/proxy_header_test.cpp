// A relay's header naming the real client: what is taken, what waits for more bytes, and what
// closes the connection.
#include "agent/server/proxy_header.h"

#include "agent/relay/proxy_header.h"
#include "platform/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = ProxyHeader::Status;

const Bytes SIGNATURE{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The signature, version and command byte, family byte, the length field, then `rest`.
Bytes header(std::uint8_t version_command, std::uint8_t family, const Bytes& rest, int length = -1) {
    Bytes bytes = SIGNATURE;
    const auto size = static_cast<std::uint16_t>(length < 0 ? rest.size() : static_cast<std::size_t>(length));
    bytes.insert(bytes.end(), {version_command, family, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// 192.0.2.7:40000 to 198.51.100.1:2034.
const Bytes IPV4_BLOCK{192, 0, 2, 7, 198, 51, 100, 1, 0x9C, 0x40, 0x07, 0xF2};
Bytes ipv6_block() {
    Bytes block{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    block.resize(32, 0);
    block.insert(block.end(), {0x01, 0xBB, 0x07, 0xF2});
    return block;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct GoodCase {
    const char* name;
    Bytes bytes;
    std::size_t length;
    const char* source;  // null: LOCAL, the connection's own address holds
    std::uint16_t port;
};

TEST(ProxyHeader, TakesProxyOverTcpAndLocalAndSkipsWhatFollowsTheAddresses) {
    const Bytes tlv{0x04, 0x00, 0x02, 'h', 'i'};  // a TLV the agent has no use for
    const GoodCase cases[] = {
        {"PROXY, TCP over IPv4", header(0x21, 0x11, IPV4_BLOCK), 28, "192.0.2.7", 40000},
        {"PROXY, TCP over IPv6", header(0x21, 0x21, ipv6_block()), 52, "2001:db8::42", 443},
        {"TLVs after the addresses", header(0x21, 0x11, joined(IPV4_BLOCK, tlv)), 33, "192.0.2.7", 40000},
        {"the client's first bytes after the header stay unread",
         joined(header(0x21, 0x11, IPV4_BLOCK), {0, 0, 0, 1}), 28, "192.0.2.7", 40000},
        {"LOCAL with no addresses", header(0x20, 0x00, {}), 16, nullptr, 0},
        {"LOCAL with addresses it ignores", header(0x20, 0x11, IPV4_BLOCK), 28, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader parsed = parse_proxy_header(c.bytes);
        ASSERT_EQ(parsed.status, Status::complete);
        EXPECT_EQ(parsed.length, c.length);
        ASSERT_EQ(parsed.source.has_value(), c.source != nullptr);
        if (c.source) {
            EXPECT_EQ(platform::format_ip_address(*parsed.source), c.source);
            EXPECT_EQ(parsed.source_port, c.port);
        }
        // Every shorter prefix asks for more, never for the connection's end.
        for (std::size_t size = 0; size < c.length; ++size) {
            EXPECT_EQ(parse_proxy_header(std::span(c.bytes).first(size)).status, Status::incomplete) << size << " bytes";
        }
    }
}

TEST(ProxyHeader, RefusesWhatIsNoHeaderItTakes) {
    Bytes wrong_signature = header(0x21, 0x11, IPV4_BLOCK);
    wrong_signature[11] = 'X';
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"a client's own first message", {0, 0, 0, 1, 0, 0, 0, 0x20}},
        {"the text form of the header", {'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' '}},
        {"a wrong byte in the signature", wrong_signature},
        {"a wrong first byte, nothing more", {0x0D, 0x0B}},
        {"version 1 in the binary form", header(0x11, 0x11, IPV4_BLOCK)},
        {"version 3", header(0x31, 0x11, IPV4_BLOCK)},
        {"a command past PROXY", header(0x22, 0x11, IPV4_BLOCK)},
        {"PROXY over UDP", header(0x21, 0x12, IPV4_BLOCK)},
        {"PROXY over a UNIX socket", header(0x21, 0x31, Bytes(216, 0))},
        {"PROXY with an unspecified family", header(0x21, 0x00, {})},
        {"IPv4 addresses cut short", header(0x21, 0x11, Bytes(IPV4_BLOCK.begin(), IPV4_BLOCK.end() - 1))},
        {"IPv6 addresses in an IPv4-sized block", header(0x21, 0x21, IPV4_BLOCK)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_proxy_header(c.bytes).status, Status::malformed);
    }
    // A length field that promises more than has come is waited for, up to the most it can say.
    EXPECT_EQ(parse_proxy_header(header(0x21, 0x11, IPV4_BLOCK, 0xFFFF)).status, Status::incomplete);
}

// The relay writes the header and the agent reads it: whatever the families of the two ends, the
// agent learns the client the relay saw, an IPv4 one as IPv4 even when it reached an IPv6 listener.
TEST(ProxyHeader, WhatTheRelayWritesTheAgentReadsBack) {
    const struct {
        const char* client;
        const char* relay;
        const char* read_back;
    } cases[] = {
        {"192.0.2.7", "198.51.100.1", "192.0.2.7"},
        {"2001:db8::42", "2001:db8::1", "2001:db8::42"},
        {"::ffff:192.0.2.7", "::ffff:127.0.0.1", "192.0.2.7"},
        {"192.0.2.7", "::1", "192.0.2.7"},
        {"2001:db8::42", "127.0.0.1", "2001:db8::42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " via " + c.relay);
        platform::IpAddress client;
        platform::IpAddress relay;
        ASSERT_TRUE(platform::parse_ip_address(c.client, client));
        ASSERT_TRUE(platform::parse_ip_address(c.relay, relay));
        const Bytes bytes = build_proxy_v2_header(client, 40000, relay, 2034);
        const ProxyHeader read = parse_proxy_header(bytes);
        ASSERT_EQ(read.status, Status::complete);
        EXPECT_EQ(read.length, bytes.size());
        ASSERT_TRUE(read.source.has_value());
        EXPECT_EQ(platform::format_ip_address(*read.source), c.read_back);
        EXPECT_EQ(read.source_port, 40000);
    }
}

}  // namespace
}  // namespace varnel::agent
