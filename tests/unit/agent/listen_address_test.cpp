// The --listen text of the agent and the relay: IPv4 as before, IPv6 in brackets or bare, and
// what is refused rather than guessed at.
#include <gtest/gtest.h>

#include <string>

#include "agent/common/agent_log.h"
#include "agent/common/program_options.h"

namespace varnel::agent {
namespace {

TEST(ListenAddress, ReadsIpv4AndIpv6Forms) {
    struct Case {
        const char* text;
        const char* endpoint;  // nullptr: refused
    };
    const Case cases[] = {
        {"[::]:2040", "[::]:2040"},
        {"[::1]:2040", "[::1]:2040"},
        {"[::1]", "[::1]:2034"},
        {"::", "[::]:2034"},
        {"::1", "[::1]:2034"},
        {"[::ffff:127.0.0.2]:2040", "127.0.0.2:2040"},  // carried IPv4 listens as IPv4
        {"127.0.0.1:2040", "127.0.0.1:2040"},
        {"0.0.0.0", "0.0.0.0:2034"},
        {"2040", "127.0.0.1:2040"},
        {"[::1]:70000", nullptr},
        {"[::1]:", nullptr},
        {"[::1]2040", nullptr},
        {"[::1", nullptr},
        {"[127.0.0.1]:2040", nullptr},  // brackets are for IPv6
        {"[fe80::1%lo]:2040", nullptr},
        {"fe80::1%lo", nullptr},
        {"[localhost]:2040", nullptr},
        {"::1:x", nullptr},
        {"[]:2040", nullptr},
    };
    for (const Case& c : cases) {
        platform::IpAddress address;
        std::uint16_t port = 0;
        const bool parsed = parse_listen_address(c.text, 2034, address, port);
        EXPECT_EQ(parsed, c.endpoint != nullptr) << c.text;
        if (parsed && c.endpoint) {
            EXPECT_EQ(endpoint_text(address, port), c.endpoint) << c.text;
        }
    }
}

// The SLP socket is IPv4 only: an IPv6 text is refused there, not cut down to 32 bits.
TEST(ListenAddress, TheIpv4OnlyFormRefusesIpv6) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    EXPECT_FALSE(parse_listen_address("[::1]:427", 427, address, port));
    EXPECT_FALSE(parse_listen_address("::", 427, address, port));
    ASSERT_TRUE(parse_listen_address("127.0.0.1:4270", 427, address, port));
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(port, 4270);
}

}  // namespace
}  // namespace varnel::agent
