// The agent's TLS offer against clients on loopback: the original login still works beside it,
// the login starts again inside TLS, and a required TLS refuses the clear without a verdict.
#include <gtest/gtest.h>

#include <filesystem>

#include "abuse_peers.h"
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

// A client's TLS login by hand from a chosen loopback address: the greeting, TLS_START and its
// first handshake flight sent at once; then, when asked, the rest of the handshake and the
// challenge inside.
class TlsAttempt {
public:
    TlsAttempt(std::uint32_t source, std::uint16_t port) : peer_(source, port) {
        std::string error;
        engine_ = platform::TlsEngine::client({}, error);
        if (!engine_ || !peer_.take_greeting(QUICK_MS)) return;
        std::vector<std::uint8_t> bytes = protocol::build_tls_start();
        engine_->take_output(bytes);
        peer_.send(bytes);
    }
    // True when the handshake completes and the fresh challenge arrives, each step within the bound.
    bool finish(int wait_ms) {
        protocol::MessageFramer framer;
        int messages = 0;
        while (messages < 2) {
            const std::vector<std::uint8_t> bytes = peer_.receive_raw(wait_ms);
            if (bytes.empty()) return false;
            engine_->feed(bytes);
            std::vector<std::uint8_t> reply;
            engine_->take_output(reply);
            if (!reply.empty()) peer_.send(reply);
            if (engine_->state() == platform::TlsEngine::State::failed) return false;
            if (engine_->state() != platform::TlsEngine::State::established) continue;
            std::vector<std::uint8_t> plaintext;
            engine_->read(plaintext);
            framer.feed(plaintext, [&](protocol::Message) { ++messages; });
        }
        return true;
    }
    // True when nothing of the server's handshake has come by now.
    bool unanswered() { return peer_.receive_raw(0).empty() && !peer_.ended(); }

private:
    static constexpr int QUICK_MS = 3000;
    RawPeer peer_;
    std::unique_ptr<platform::TlsEngine> engine_;
};

constexpr std::uint32_t REFUSER = 0x7F000005;  // 127.0.0.5
constexpr std::uint32_t ELSEWHERE = 0x7F000006;

// A client that sees the key and refuses it, six times over, logs in at once the seventh: a
// refused key guessed nothing and is no failed login.
TEST_F(AgentTls, RefusedKeysAreNoFailedLogins) {
    AgentConfig refusing = config(false);
    refusing.limits.logins_per_address = 100;  // each attempt's close may still be in flight
    RunningAgent agent(std::move(refusing));
    for (int i = 0; i < 6; ++i) {
        TlsAttempt refused(REFUSER, agent.port());
        ASSERT_TRUE(refused.finish(BOUND_MS)) << "attempt " << i;
    }
    // Once a login from elsewhere is served, the agent has seen every close before it.
    ASSERT_TRUE(RawPeer(ELSEWHERE, agent.port()).log_in(PASSWORD, BOUND_MS));
    RawPeer accepted(REFUSER, agent.port());
    EXPECT_TRUE(accepted.log_in(PASSWORD, 3000)) << "the refused keys delayed the login";
}

// Handshakes from one address: a burst passes, the next waits its turn; another address's
// handshake is not held behind it.
TEST_F(AgentTls, AHandshakeFloodFromOneAddressIsHeldBack) {
    AgentConfig limited = config(false);
    limited.limits.logins_per_address = 100;
    limited.limits.handshakes.interval = std::chrono::minutes(10);  // no second turn within the test
    RunningAgent agent(std::move(limited));
    for (int i = 0; i < HandshakeLimits{}.burst; ++i) {
        TlsAttempt burst(REFUSER, agent.port());
        ASSERT_TRUE(burst.finish(BOUND_MS)) << "handshake " << i << " of the burst was held";
    }
    TlsAttempt flood(REFUSER, agent.port());
    TlsAttempt other(ELSEWHERE, agent.port());
    EXPECT_TRUE(other.finish(BOUND_MS)) << "another address was held behind the flood";
    EXPECT_TRUE(flood.unanswered()) << "a handshake past the burst was answered at once";
}

}  // namespace
}  // namespace varnel::agent::test
