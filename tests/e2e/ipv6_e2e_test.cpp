// varnel, varnel-agent and varnel-relay over IPv6 loopback (::1) in tmux: a direct session, one
// through the relay, and an IPv4 client of a dual-stack agent, logged as the IPv4 address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"
#include "platform/socket.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "e2e-secret";
constexpr const char* MARK = "printf 'OVER-SIX'; exec sleep 600";

class Companion : public CompanionProcess {
public:
    explicit Companion(std::vector<std::string> argv)
        : CompanionProcess(std::move(argv), {{"VARNEL_PASSWORD", PASSWORD}}) {}
    std::optional<int> port(std::string_view marker) { return CompanionProcess::port(DEFAULT_BOUND, marker); }
};

bool ipv6_loopback_available() {
    platform::IpAddress loopback;
    return platform::parse_ip_address("::1", loopback) && platform::Socket::listen_tcp(loopback, 0, 1).valid();
}

class Ipv6EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        if (!ipv6_loopback_available()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    }
};

void expect_mark(TmuxSession& pane) {
    EXPECT_TRUE(pane.wait_for([&] { return pane.capture()[0].starts_with("OVER-SIX"); })) << pane.screen_dump();
}

TEST_F(Ipv6EndToEnd, TheClientReachesAnAgentOnIpv6Loopback) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "[::1]:0", "--screen", std::string("Mark=") + MARK});
    const auto port = agent.port("listening on [::1]:");
    ASSERT_TRUE(port) << agent.output();
    TmuxSession pane({.command = {VARNEL_BINARY, "[::1]:" + std::to_string(*port), PASSWORD}});
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?")) << pane.screen_dump();
    pane.send_text("o");  // the agent speaks the original protocol: the clear, this once
    expect_mark(pane);
    EXPECT_TRUE(agent.wait_for_output("connection from [::1]:", DEFAULT_BOUND)) << agent.output();
}

TEST_F(Ipv6EndToEnd, TheRelayListensAndReachesTargetsOnIpv6) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "[::1]:0", "--screen", std::string("Mark=") + MARK});
    const auto agent_port = agent.port("listening on [::1]:");
    ASSERT_TRUE(agent_port) << agent.output();
    Companion relay({VARNEL_RELAY_BINARY, "--listen", "[::1]:0", "--allow", "[::1]:" + std::to_string(*agent_port)});
    const auto relay_port = relay.port("listening on [::1]:");
    ASSERT_TRUE(relay_port) << relay.output();
    TmuxSession pane({.command = {VARNEL_BINARY, "-p", "[::1]:" + std::to_string(*relay_port),
                                  "[::1]:" + std::to_string(*agent_port), PASSWORD}});
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?")) << pane.screen_dump();
    pane.send_text("o");  // the agent speaks the original protocol: the clear, this once
    expect_mark(pane);
    EXPECT_TRUE(relay.wait_for_output("relayed to [::1]:" + std::to_string(*agent_port), DEFAULT_BOUND))
        << relay.output();
}

// An agent on [::] takes IPv4 clients too; it sees them as ::ffff:127.0.0.1 and must name and
// judge them as 127.0.0.1, the address they have.
TEST_F(Ipv6EndToEnd, ADualStackAgentTakesIpv4ClientsAsIpv4) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "[::]:0", "--screen", std::string("Mark=") + MARK});
    const auto port = agent.port("listening on [::]:");
    ASSERT_TRUE(port) << agent.output();
    TmuxSession pane({.command = {VARNEL_BINARY, "127.0.0.1:" + std::to_string(*port), PASSWORD}});
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?")) << pane.screen_dump();
    pane.send_text("o");  // the agent speaks the original protocol: the clear, this once
    expect_mark(pane);
    EXPECT_TRUE(agent.wait_for_output("connection from 127.0.0.1:", DEFAULT_BOUND)) << agent.output();
}

}  // namespace
}  // namespace varnel::e2e
