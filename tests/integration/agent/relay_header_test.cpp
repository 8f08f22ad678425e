// The agent behind a trusted relay: the header before a relayed client's bytes names the client,
// whom the agent then throttles, caps and logs; no other address may send one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "abuse_peers.h"
#include "agent_test_client.h"
#include "protocol/wire.h"

namespace varnel::agent::test {
namespace {

using namespace std::chrono_literals;

constexpr int QUICK_MS = 3000;
constexpr std::uint32_t RELAY = 0x7F000032;      // 127.0.0.50
constexpr std::uint32_t STRANGER = 0x7F00003C;   // 127.0.0.60, trusted by nobody

// The header a relay sends for a client at `client` (host order) and `port`.
std::vector<std::uint8_t> header_for(std::uint32_t client, std::uint16_t port) {
    std::vector<std::uint8_t> bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0, 12};
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(client >> shift));
    bytes.insert(bytes.end(), {127, 0, 0, 1});
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x07, 0xF2});
    return bytes;
}

constexpr std::uint32_t CLIENT_A = 0xC0000207;  // 192.0.2.7
constexpr std::uint32_t CLIENT_B = 0xC6336409;  // 198.51.100.9

AgentConfig relayed_config() {
    AgentConfig config = test_agent_config({shell_screen("Main", "exec sleep 600")});
    config.limits.throttle.first_delay = 600s;  // a failing client hears nothing more in a test's life
    config.limits.throttle.max_delay = 600s;
    config.limits.throttle.failures_per_minute = 0;
    config.trusted_relays = {*AddressRange::parse("127.0.0.48/29")};
    return config;
}

// A connection through the relay for the client at `client`.
std::unique_ptr<RawPeer> relayed(std::uint16_t port, std::uint32_t client, std::uint16_t client_port = 40000) {
    auto peer = std::make_unique<RawPeer>(RELAY, port);
    peer->send(header_for(client, client_port));
    return peer;
}

// Wrong guesses by one relayed client slow that client only: another client of the same relay
// logs in at once, and so does one who reaches the agent directly.
TEST(RelayHeader, TheClientNamedInTheHeaderIsTheOneThrottledAndLogged) {
    LogCapture log;
    RunningAgent agent(relayed_config());
    auto guesser = relayed(agent.port(), CLIENT_A);
    ASSERT_TRUE(guesser->take_greeting(QUICK_MS));
    guesser->send(protocol::build_auth_response(protocol::Digest{}));
    ASSERT_TRUE(log.wait_for("login refused for 192.0.2.7:40000", QUICK_MS)) << log.text();

    auto again = relayed(agent.port(), CLIENT_A, 40001);
    auto other = relayed(agent.port(), CLIENT_B);
    EXPECT_TRUE(other->log_in(PASSWORD, QUICK_MS)) << "another client of the relay was slowed";
    EXPECT_TRUE(again->nothing_arrived()) << "the guesser escaped its back-off through the relay";
    EXPECT_TRUE(log.wait_for("connection from 198.51.100.9:40000 through 127.0.0.50:", QUICK_MS)) << log.text();
}

// Two idle connections of one relayed client fill that client's slots, not the relay's.
TEST(RelayHeader, TheCapOnConnectionsIsPerRelayedClient) {
    RunningAgent agent(relayed_config());
    auto first = relayed(agent.port(), CLIENT_A);
    auto second = relayed(agent.port(), CLIENT_A, 40001);
    ASSERT_TRUE(first->take_greeting(QUICK_MS));
    ASSERT_TRUE(second->take_greeting(QUICK_MS));
    auto third = relayed(agent.port(), CLIENT_A, 40002);
    EXPECT_TRUE(third->wait_for_end(QUICK_MS)) << "a third connection of one client was let in";
    auto other = relayed(agent.port(), CLIENT_B);
    EXPECT_TRUE(other->log_in(PASSWORD, QUICK_MS));
}

// A relay speaking for itself (LOCAL) is judged by its own address.
TEST(RelayHeader, ALocalHeaderKeepsTheRelaysOwnAddress) {
    LogCapture log;
    RunningAgent agent(relayed_config());
    RawPeer peer(RELAY, agent.port());
    peer.send({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0, 0});
    EXPECT_TRUE(peer.log_in(PASSWORD, QUICK_MS));
    EXPECT_TRUE(log.wait_for("login accepted for 127.0.0.50:", QUICK_MS)) << log.text();
}

// From a trusted relay, a connection gets nothing before its header, and one whose first bytes
// are no header is closed; the bytes are never taken as a login.
TEST(RelayHeader, ATrustedRelayMustSendAWellFormedHeaderFirst) {
    RunningAgent agent(relayed_config());
    RawPeer silent(RELAY, agent.port());
    RawPeer plain(RELAY, agent.port());
    plain.send(protocol::build_auth_response(protocol::Digest{}));
    auto bad_version = header_for(CLIENT_A, 40000);
    bad_version[12] = 0x11;
    RawPeer old_version(RELAY, agent.port());
    old_version.send(bad_version);
    EXPECT_TRUE(plain.wait_for_end(QUICK_MS));
    EXPECT_TRUE(old_version.wait_for_end(QUICK_MS));
    auto honest = relayed(agent.port(), CLIENT_B);
    EXPECT_TRUE(honest->log_in(PASSWORD, QUICK_MS));
    EXPECT_TRUE(silent.nothing_arrived()) << "the agent spoke before the relay's header";
}

// From any other address the header is not read as one: the greeting comes at once, and the
// header's bytes are the client's own, judged against the connection's own address.
TEST(RelayHeader, NoOtherAddressMaySendAHeader) {
    LogCapture log;
    AgentConfig config = relayed_config();
    config.login_timeout_ms = 300;
    RunningAgent agent(std::move(config));
    RawPeer stranger(STRANGER, agent.port());
    ASSERT_TRUE(stranger.take_greeting(QUICK_MS));
    stranger.send(header_for(CLIENT_B, 40000));
    EXPECT_TRUE(stranger.wait_for_end(QUICK_MS));
    EXPECT_TRUE(log.wait_for("login timed out 127.0.0.60:", QUICK_MS)) << log.text();
    EXPECT_EQ(log.text().find("198.51.100.9"), std::string::npos) << log.text();
}

// The agent behind a relay on this machine, reached under another of its addresses (127.0.0.2),
// trusting the relay's loopback source. A client of the relay that writes a header of its own
// after its connect request (whole or cut, binary or text) is cut off by the relay, whether or
// not the relay writes one for that target: the agent never takes the address it made up.
TEST(RelayHeader, AClientOfTheRelayCannotForgeAHeader) {
    constexpr std::uint32_t MADE_UP = 0x0A424242;  // 10.66.66.66
    constexpr std::uint32_t RELAYED_CLIENT = 0x7F000009;  // 127.0.0.9
    const std::string v1 = "PROXY TCP4 10.66.66.66 127.0.0.2 40000 2034\r\n";
    struct Case {
        const char* name;
        bool every_target;  // else the header goes to 127.0.0.1 only, not the name the client uses
        std::vector<std::vector<std::uint8_t>> sends;
    };
    const auto v2 = header_for(MADE_UP, 40000);
    const Case cases[] = {
        {"binary, every target", true, {v2}},
        {"text, every target", true, {std::vector<std::uint8_t>(v1.begin(), v1.end())}},
        {"binary cut in two, every target", true, {{v2.begin(), v2.begin() + 5}, {v2.begin() + 5, v2.end()}}},
        {"binary, a target list the client steps around", false, {v2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        AgentConfig agent_config = relayed_config();
        agent_config.listen_address = platform::IpAddress(0x7F000002u);
        agent_config.trusted_relays = {*AddressRange::parse("127.0.0.0/29")};
        RunningAgent agent(std::move(agent_config));
        RelayConfig relay_config;
        relay_config.listen_port = 0;
        relay_config.allowed = {{"127.0.0.2", agent.port(), true}};
        relay_config.proxy_header_targets = {{c.every_target ? "" : "127.0.0.1", 0, true}};
        RunningRelay relay(std::move(relay_config));

        RawPeer forger(RELAYED_CLIENT, relay.port());
        auto ready = forger.next(QUICK_MS);
        ASSERT_TRUE(ready && ready->type == protocol::PROXY_READY);
        forger.send(*protocol::build_proxy_connect("127.0.0.2", agent.port(), false));
        for (const auto& bytes : c.sends) forger.send(bytes);
        EXPECT_TRUE(forger.wait_for_end(QUICK_MS)) << "the relay passed a client's header on";
        EXPECT_TRUE(log.wait_for("sent a PROXY header of its own", QUICK_MS)) << log.text();
        if (c.every_target) {
            RawPeer honest(RELAYED_CLIENT, relay.port());
            ASSERT_TRUE(honest.next(QUICK_MS));
            honest.send(*protocol::build_proxy_connect("127.0.0.2", agent.port(), false));
            EXPECT_TRUE(honest.log_in(PASSWORD, QUICK_MS));
            EXPECT_TRUE(log.wait_for("login accepted for 127.0.0.9:", QUICK_MS)) << log.text();
        }
        EXPECT_EQ(log.text().find("10.66.66.66"), std::string::npos) << log.text();
    }
}

}  // namespace
}  // namespace varnel::agent::test
