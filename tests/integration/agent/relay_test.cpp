// varnel-relay on loopback: the greeting, forwarding to an agent, refusals and half-closes.
#include "agent/relay/relay_server.h"

#include <gtest/gtest.h>

#include "abuse_peers.h"
#include "agent_test_client.h"
#include "support/loopback_server.h"

namespace varnel::agent::test {
namespace {

using namespace protocol;

// Connects to the relay, checks its greeting and asks for the target.
void ask_relay(TestClient& client, std::uint16_t target_port, bool spx = false) {
    auto ready = client.next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->type, PROXY_READY);
    client.send(*build_proxy_connect("127.0.0.1", target_port, spx));
}

TEST(Relay, ForwardsAWholeSessionToTheAgent) {
    RunningAgent agent({shell_screen("Main", "printf HELLO; exec sleep 600")});
    RunningRelay relay({{"127.0.0.1", agent.port()}});
    TestClient client(relay.port());
    ask_relay(client, agent.port());
    ASSERT_TRUE(client.log_in());
    client.send(build_screen_start(1));
    EXPECT_TRUE(client.watch_until(1, [](const TestClient& c) {
        return c.row_text(0).find("HELLO") != std::string::npos;
    }));
}

TEST(Relay, RefusesSpxAndTargetsOutsideTheAllowList) {
    RunningAgent agent({shell_screen("Main", "exec sleep 600")});
    RunningRelay relay({{"127.0.0.1", agent.port()}});
    struct Case {
        const char* name;
        std::uint16_t port;
        bool spx;
    };
    const Case cases[] = {
        {"SPX to an allowed port", agent.port(), true},
        {"TCP to a port not allowed", static_cast<std::uint16_t>(agent.port() + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(relay.port());
        ask_relay(client, c.port, c.spx);
        EXPECT_FALSE(client.next());  // no challenge: the connection just ends
        EXPECT_TRUE(client.wait_for_end());
    }
}

TEST(Relay, PassesOnTheServersHalfCloseAndKeepsTheOtherDirection) {
    varnel::test::LoopbackServer server;
    RunningRelay relay({{"127.0.0.1", server.port()}});
    TestClient client(relay.port());
    ask_relay(client, server.port());
    ASSERT_TRUE(server.wait_for_client());
    server.send_packet(AUTH_CHALLENGE, 0, {1, 2, 3, 4});
    server.close();

    auto challenge = client.next();
    ASSERT_TRUE(challenge && challenge->type == AUTH_CHALLENGE);
    EXPECT_TRUE(client.wait_for_end());
    client.send(build_screen_start(7));  // the client's direction is still open
    ASSERT_TRUE(server.wait_for_packets(1));
    EXPECT_EQ(server.packets()[0].type, SCREEN_START);
    EXPECT_EQ(server.packets()[0].parameter, 7u);
}

// The client's host text is its own: the log shows it escaped, and a name that no entry could
// match is refused without being looked up.
TEST(Relay, NeitherLogsRawClientTextNorResolvesNamesNoEntryCouldMatch) {
    LogCapture log;
    RunningRelay relay({{"localhost", 9}});
    struct Case {
        const char* name;
        std::string host;
        const char* logged;
    };
    const Case cases[] = {
        {"control bytes", "evil\x1b[2J\nrelay: forged line", "evil\\x1b[2J\\x0arelay: forged line:9 is not allowed"},
        {"a name no entry names", "no-such-host.invalid", "target no-such-host.invalid:9 is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(relay.port());
        auto ready = client.next();
        ASSERT_TRUE(ready && ready->type == PROXY_READY);
        client.send(*build_proxy_connect(c.host, 9, false));
        EXPECT_TRUE(client.wait_for_end());
        EXPECT_TRUE(log.wait_for(c.logged, BOUND_MS)) << log.text();
    }
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
    EXPECT_EQ(log.text().find("forged line\n"), std::string::npos);
}

TEST(RelayTargets, MatchByTextAddressOrWildcard) {
    const std::vector<RelayTarget> allowed = {{"", 2034}, {"srv", 0}, {"10.0.0.5", 9000}};
    struct Case {
        const char* host;
        std::uint32_t address;
        std::uint16_t port;
        bool allowed;
    };
    const Case cases[] = {
        {"anything", 0x01020304, 2034, true},
        {"anything", 0x01020304, 2035, false},
        {"srv", 0x01020304, 5, true},
        {"other", 0x0A000005, 9000, true},  // resolved to the listed address
        {"other", 0x0A000006, 9000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_target_allowed(allowed, c.host, c.address, c.port), c.allowed)
            << c.host << ":" << c.port;
    }
}

// This machine's loopback and the unspecified address are reached only through an entry that
// names them, or through the default a relay on loopback starts with.
TEST(RelayTargets, LoopbackOnlyWhenNamed) {
    const RelayTarget any_host{"", 2034};
    const RelayTarget loopback_default{"", 2034, true};
    const RelayTarget named_address{"127.0.0.1", 2034};
    const RelayTarget named_host{"localhost", 2034};
    struct Case {
        const char* name;
        RelayTarget entry;
        const char* host;
        std::uint32_t address;
        bool allowed;
    };
    const Case cases[] = {
        {"wildcard, loopback address", any_host, "127.0.0.1", 0x7F000001, false},
        {"wildcard, other loopback address", any_host, "127.1.2.3", 0x7F010203, false},
        {"wildcard, name resolving to loopback", any_host, "localhost", 0x7F000001, false},
        {"wildcard, unspecified address", any_host, "0.0.0.0", 0, false},
        {"wildcard, another host", any_host, "10.0.0.5", 0x0A000005, true},
        {"default on loopback", loopback_default, "127.0.0.1", 0x7F000001, true},
        {"named by address", named_address, "127.0.0.1", 0x7F000001, true},
        {"named by host", named_host, "localhost", 0x7F000001, true},
        {"named host, asked by address", named_host, "127.0.0.1", 0x7F000001, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_target_allowed({c.entry}, c.host, c.address, 2034), c.allowed) << c.name;
    }
}

TEST(RelayTargets, ResolvesOnlyNamesAnEntryCouldMatch) {
    struct Case {
        const char* name;
        std::vector<RelayTarget> allowed;
        const char* host;
        std::uint16_t port;
        bool resolves;
    };
    const Case cases[] = {
        {"named host", {{"srv", 2034}}, "srv", 2034, true},
        {"another name", {{"srv", 2034}}, "other", 2034, false},
        {"named host, another port", {{"srv", 2034}}, "srv", 2035, false},
        {"wildcard host", {{"", 2034}}, "other", 2034, true},
        {"an address entry may be its address", {{"10.0.0.5", 2034}}, "other", 2034, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_may_resolve(c.allowed, c.host, c.port), c.resolves) << c.name;
    }
}

platform::IpAddress ip(const char* text) {
    platform::IpAddress address;
    EXPECT_TRUE(platform::parse_ip_address(text, address)) << text;
    return address;
}

RelayTarget entry(const std::string& text) {
    RelayTarget target;
    EXPECT_TRUE(parse_relay_target(text, target)) << text;
    return target;
}

// IPv6 entries, networks, and the loopback rule for every way of writing this machine: a carried
// IPv4 address (::ffff:127.0.0.1) is judged as the IPv4 address, so it cannot pass a wildcard.
TEST(RelayTargets, Ipv6EntriesNetworksAndCarriedAddresses) {
    struct Case {
        const char* name;
        const char* entry;
        const char* host;  // as the client sent it
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"wildcard, IPv6 loopback", "*:2034", "::1", "::1", false},
        {"wildcard, IPv6 unspecified", "*:2034", "::", "::", false},
        {"wildcard, carried loopback", "*:2034", "::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
        {"wildcard, carried unspecified", "*:2034", "::ffff:0.0.0.0", "::ffff:0.0.0.0", false},
        {"wildcard, another IPv6 host", "*:2034", "2001:db8::5", "2001:db8::5", true},
        {"named in brackets, asked bare", "[::1]:2034", "::1", "::1", true},
        {"named in brackets, asked in brackets", "[::1]:2034", "[::1]", "::1", true},
        {"named bare", "::1:2034", "::1", "::1", true},
        {"named, written otherwise", "[0:0::1]:2034", "::0:1", "::1", true},
        {"named IPv6, another address", "[::1]:2034", "::2", "::2", false},
        {"named IPv4, asked as carried", "10.0.0.5:2034", "::ffff:10.0.0.5", "::ffff:10.0.0.5", true},
        {"named IPv4 loopback, asked as carried", "127.0.0.1:2034", "::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"IPv6 network, inside", "[2001:db8::/32]:*", "2001:db8:ffff::1", "2001:db8:ffff::1", true},
        {"IPv6 network, outside", "[2001:db8::/32]:*", "2001:db9::1", "2001:db9::1", false},
        {"IPv6 network without brackets", "fd00::/8:2034", "fd12::1", "fd12::1", true},
        {"IPv4 network, inside", "10.0.0.0/8:2034", "10.9.9.9", "10.9.9.9", true},
        {"IPv4 network, carried address inside", "10.0.0.0/8:2034", "::ffff:10.9.9.9", "::ffff:10.9.9.9", true},
        {"carried network is the IPv4 network", "[::ffff:10.0.0.0/104]:2034", "10.9.9.9", "10.9.9.9", true},
        {"every IPv4 address is no way to loopback", "0.0.0.0/0:2034", "127.0.0.1", "127.0.0.1", false},
        {"every IPv6 address is no way to loopback", "[::/0]:2034", "::1", "::1", false},
        {"every IPv4 address, not through a carried one", "0.0.0.0/0:2034", "::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
        {"a loopback network names loopback", "127.0.0.0/8:2034", "127.0.0.2", "127.0.0.2", true},
        {"the IPv6 loopback network names it", "[::1/128]:2034", "::1", "::1", true},
        {"never across families", "10.0.0.0/8:2034", "fd00::1", "fd00::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relay_target_allowed({entry(c.entry)}, c.host, ip(c.address), 2034), c.allowed) << c.name;
    }
}

TEST(RelayTargets, MalformedIpv6EntriesAreRefused) {
    for (const char* text : {"[::1]", "[::1:2034", "[::1]x:2034", "[]:2034", "[::1]:0", "[fe80::/200]:*",
                             "fe80::/x:*", "[::ffff:10.0.0.0/64]:*", "[[::1]]:2034"}) {
        RelayTarget target;
        EXPECT_FALSE(parse_relay_target(text, target)) << text;
    }
}

}  // namespace
}  // namespace varnel::agent::test
