// A client's discovery finds varnel-agent through the agent's own SLP answers, on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/common/tls_keys.h"
#include "agent_test_client.h"
#include "discovery/server_discovery.h"
#include "platform/slp/slp_user_agent.h"

namespace varnel::agent::test {
namespace {

// Looks up an in-process agent the way a client would, through the SLP answers it gives on
// loopback. config_for names the agent's SLP port as the directory agent, so an agent must be
// running before a lookup can be set up. One test asks with the bare service lookup and then with
// a discovery pass; another runs the pass against an agent with and without TLS. The pass fills a
// DiscoveryState, whose "SRV" record is compared with the running agent.
platform::SlpConfig config_for(std::uint16_t slp_port) {
    platform::SlpConfig config;
    config.directory_agents.push_back({"127.0.0.1", slp_port});
    config.unicast_timeouts_ms = {2000, 2000};
    config.multicast_fallback = false;  // nothing may leave the loopback interface
    return config;
}

TEST(AgentSlp, DiscoveryListsTheAgentWithItsAddressAndPort) {
    // SLP port 0 takes any free port, so the real number has to be read back through slp_port().
    RunningAgent agent({shell_screen("Main", "exec sleep 600")}, 30000, SlpEndpoint{0x7F000001, 0});
    ASSERT_NE(agent.slp_port(), 0);

    std::vector<std::string> urls;
    EXPECT_EQ(platform::slp_find_services(config_for(agent.slp_port()), "service:rconsole.novell", nullptr,
                                          [&](const std::string& url) { urls.push_back(url); }),
              platform::SlpLookupEnd::done);
    // Comparing the whole list also catches a URL reported twice. The port in it is the one
    // clients connect to, not the SLP port.
    EXPECT_EQ(urls, std::vector<std::string>{"service:rconsole.novell://127.0.0.1:" +
                                             std::to_string(agent.port()) + ";SRV"});

    discovery::DiscoveryState state;
    discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for(agent.slp_port())), nullptr);
    ASSERT_EQ(state.server_names.size(), 1u);
    EXPECT_STREQ(state.server_names[0], "SRV");
    auto* record = static_cast<discovery::ServerRecord*>(state.directory->find(state.directory->impl, "SRV"));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->address, "127.0.0.1");
    EXPECT_EQ(record->port, agent.port());

    // The agent still serves clients after answering.
    TestClient client(agent.port());
    auto challenge = client.next();
    ASSERT_TRUE(challenge && challenge->type == protocol::AUTH_CHALLENGE);
}

// The agent's own answers: the browser marks it exactly when it offers TLS.
TEST(AgentSlp, DiscoveryMarksTheAgentThatOffersTls) {
    char name[] = "varnel-agent-slp-XXXXXX";
    // mkdtemp() fills in the X's inside the temporary string, which lives until the end of this
    // statement, long enough for the path to copy the result.
    const std::filesystem::path folder = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
    bool created = false;
    const TlsKeyFiles files = ensure_tls_key_files(folder.string(), "SRV", created);
    std::string error;
    const std::shared_ptr<platform::TlsServerIdentity> identity =
        platform::TlsServerIdentity::load(files.certificate, files.key, error);
    // The folder goes before the assertion, since a failed ASSERT returns at once and would leave
    // it behind.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(identity) << error;
    for (const bool offers : {true, false}) {
        SCOPED_TRACE(offers ? "offers TLS" : "plain only");
        AgentConfig config = test_agent_config({shell_screen("Main", "exec sleep 600")});
        config.slp = SlpEndpoint{0x7F000001, 0};
        // Both rounds share one identity and differ only here, so the flag in the record must
        // follow the agent's configuration.
        if (offers) config.tls = identity;
        RunningAgent agent(std::move(config));
        discovery::DiscoveryState state;
        discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for(agent.slp_port())), nullptr);
        auto* record = static_cast<discovery::ServerRecord*>(state.directory->find(state.directory->impl, "SRV"));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->offers_tls, offers);
    }
}

TEST(AgentSlp, OffUnlessAskedFor) {
    RunningAgent agent({shell_screen("Main", "exec sleep 600")});
    EXPECT_EQ(agent.slp_port(), 0);
}

}  // namespace
}  // namespace varnel::agent::test
