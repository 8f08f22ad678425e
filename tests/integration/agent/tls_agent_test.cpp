// The agent's TLS offer against clients on loopback: the original login still works beside it,
// the login starts again inside TLS, and a required TLS refuses the clear without a verdict.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/common/tls_keys.h"
#include "agent_test_client.h"
#include "platform/stream.h"
#include "protocol/tls_offer.h"

namespace varnel::agent::test {
namespace {

class AgentTls : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "varnel-agent-tls-XXXXXX";
        folder_ = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
        bool created = false;
        const TlsKeyFiles files = ensure_tls_key_files(folder_.string(), "SRV", created);
        std::string error;
        identity_ = platform::TlsServerIdentity::load(files.certificate, files.key, error);
        ASSERT_TRUE(identity_) << error;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    AgentConfig config(bool required) {
        AgentConfig config = test_agent_config({shell_screen("Main", "echo inside; exec sleep 600")});
        config.tls = identity_;
        config.require_tls = required;
        return config;
    }

    std::filesystem::path folder_;
    std::shared_ptr<platform::TlsServerIdentity> identity_;
};

TEST_F(AgentTls, AClientThatIgnoresTheOfferLogsInAsBefore) {
    RunningAgent agent(config(false));
    TestClient client(agent.port());
    auto list = client.log_in();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->type, protocol::SCREEN_LIST);
}

TEST_F(AgentTls, RemoteRequiredStillTakesTheClearFromLoopback) {
    AgentConfig remote_required = config(false);
    remote_required.require_tls_off_loopback = true;
    RunningAgent agent(std::move(remote_required));
    TestClient client(agent.port());
    EXPECT_TRUE(client.log_in());
}

TEST_F(AgentTls, RequiredTlsRefusesALoginInTheClearWithoutAVerdict) {
    RunningAgent agent(config(true));
    TestClient client(agent.port());
    auto challenge = client.next();
    ASSERT_TRUE(challenge);
    EXPECT_TRUE(protocol::challenge_offers_tls(challenge->payload));
    ASSERT_TRUE(client.next());  // SERVER_INFO
    // The right password, in the clear: no AUTH_ACCEPTED, and no AUTH_REJECTED to learn from.
    client.send(protocol::build_auth_response(*protocol::login_digest(PASSWORD, challenge->payload)));
    EXPECT_TRUE(client.wait_for_end());
}

// The client's side by hand: greeting, TLS_START, the handshake, then the login inside.
TEST_F(AgentTls, TheLoginStartsAgainInsideTlsWithAFreshChallenge) {
    RunningAgent agent(config(true));
    platform::Socket socket = platform::Socket::open_tcp();
    ASSERT_EQ(socket.connect_ipv4(platform::ipv4_loopback, agent.port()), 0);
    protocol::MessageFramer framer;
    std::vector<protocol::Message> messages;
    auto read_messages = [&](platform::Stream* stream, std::size_t wanted) {
        std::uint8_t buffer[4096];
        while (messages.size() < wanted) {
            std::size_t received = 0;
            const int code = stream ? stream->receive(buffer, received) : socket.receive(buffer, received);
            if (code != 0 || received == 0) return false;
            framer.feed(std::span(buffer, received), [&](protocol::Message m) { messages.push_back(std::move(m)); });
        }
        return true;
    };
    ASSERT_TRUE(read_messages(nullptr, 2));
    const std::vector<std::uint8_t> outer_challenge = messages[0].payload;
    ASSERT_EQ(socket.send_all(protocol::build_tls_start()), 0);
    platform::TlsHandshakeResult tls = platform::start_tls_client(socket, {}, BOUND_MS);
    ASSERT_TRUE(tls.stream) << tls.error;
    EXPECT_EQ(tls.peer_fingerprint, identity_->fingerprint());

    messages.clear();
    ASSERT_TRUE(read_messages(tls.stream.get(), 2));
    ASSERT_EQ(messages[0].type, protocol::AUTH_CHALLENGE);
    EXPECT_FALSE(protocol::challenge_offers_tls(messages[0].payload));  // no offer inside TLS
    EXPECT_NE(messages[0].payload, outer_challenge);
    ASSERT_EQ(messages[1].type, protocol::SERVER_INFO);
    const auto response = protocol::build_auth_response(*protocol::login_digest(PASSWORD, messages[0].payload));
    ASSERT_EQ(tls.stream->send_all(response, BOUND_MS), 0);
    messages.clear();
    ASSERT_TRUE(read_messages(tls.stream.get(), 2));
    EXPECT_EQ(messages[0].type, protocol::AUTH_ACCEPTED);
    EXPECT_EQ(messages[1].type, protocol::SCREEN_LIST);
}

TEST_F(AgentTls, GarbageAfterTlsStartEndsThatConnectionOnly) {
    RunningAgent agent(config(false));
    {
        TestClient hostile(agent.port());
        ASSERT_TRUE(hostile.next());
        ASSERT_TRUE(hostile.next());
        std::vector<std::uint8_t> bytes = protocol::build_tls_start();
        bytes.insert(bytes.end(), 300, 0x16);
        hostile.send(bytes);
        EXPECT_TRUE(hostile.wait_for_end());
    }
    TestClient honest(agent.port());
    EXPECT_TRUE(honest.log_in());
}

}  // namespace
}  // namespace varnel::agent::test
