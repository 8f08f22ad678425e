// varnel-relay on loopback: the greeting, forwarding to an agent, refusals and half-closes.
#include "agent/relay_server.h"

#include <gtest/gtest.h>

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
    RunningRelay relay({{"", agent.port()}});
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
    RunningRelay relay({{"", agent.port()}});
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

}  // namespace
}  // namespace varnel::agent::test
