// varnel-relay as the TLS end for its clients, in front of a target in the clear: the offer in
// its greeting, the request and the session inside TLS, and the first bytes it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "abuse_peers.h"
#include "agent/common/tls_keys.h"
#include "agent/relay/relay_server.h"
#include "agent_test_client.h"
#include "platform/stream.h"
#include "protocol/login_digest.h"
#include "protocol/message_framer.h"
#include "protocol/screen_decoder.h"
#include "protocol/tls_offer.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"

namespace varnel::agent::test {
namespace {

using namespace protocol;

class RelayTls : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "varnel-relay-tls-XXXXXX";
        folder_ = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
        bool created = false;
        const TlsKeyFiles files = ensure_tls_key_files(folder_.string(), "varnel-relay", created);
        std::string error;
        identity_ = platform::TlsServerIdentity::load(files.certificate, files.key, error);
        ASSERT_TRUE(identity_) << error;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    RelayConfig config(std::uint16_t target_port, bool required) {
        RelayConfig config;
        config.listen_port = 0;
        config.allowed = {{"127.0.0.1", target_port}};
        config.tls = identity_;
        config.require_tls = required;
        return config;
    }

    std::filesystem::path folder_;
    std::shared_ptr<platform::TlsServerIdentity> identity_;
};

// Messages read from the plain socket or, once TLS is on, from its stream.
struct Reader {
    platform::Socket& socket;
    platform::Stream* stream = nullptr;
    MessageFramer framer;
    std::vector<Message> messages;

    std::optional<Message> next() {
        std::uint8_t buffer[4096];
        while (messages.empty()) {
            std::size_t received = 0;
            const int code = stream ? stream->receive(buffer, received) : socket.receive(buffer, received);
            if (code != 0 || received == 0) return std::nullopt;
            framer.feed(std::span(buffer, received), [&](Message m) { messages.push_back(std::move(m)); });
        }
        Message first = std::move(messages.front());
        messages.erase(messages.begin());
        return first;
    }
};

TEST_F(RelayTls, CarriesASessionToAPlainTargetInsideItsOwnTls) {
    varnel::test::LoopbackServer server;
    RunningRelay relay(config(server.port(), true));
    platform::Socket socket = platform::Socket::open_tcp();
    ASSERT_EQ(socket.connect_ipv4(platform::ipv4_loopback, relay.port()), 0);
    Reader reader{socket};
    auto ready = reader.next();
    ASSERT_TRUE(ready && ready->type == PROXY_READY);
    EXPECT_EQ(ready->payload, std::vector<std::uint8_t>(TLS_OFFER.begin(), TLS_OFFER.end()));

    ASSERT_EQ(socket.send_all(build_tls_start()), 0);
    platform::TlsHandshakeResult tls = platform::start_tls_client(socket, {}, BOUND_MS);
    ASSERT_TRUE(tls.stream) << tls.error;
    EXPECT_EQ(tls.peer_fingerprint, identity_->fingerprint());
    reader.stream = tls.stream.get();
    // The request and the first packet in one go: the packet is the target's, not the relay's.
    std::vector<std::uint8_t> request = *build_proxy_connect("127.0.0.1", server.port(), false);
    const auto first = build_screen_start(3);
    request.insert(request.end(), first.begin(), first.end());
    ASSERT_EQ(tls.stream->send_all(request, BOUND_MS), 0);

    ASSERT_TRUE(server.wait_for_client());
    ASSERT_TRUE(server.wait_for_packets(1));
    EXPECT_EQ(server.packets()[0].type, SCREEN_START);
    EXPECT_EQ(server.packets()[0].parameter, 3u);
    server.send_packet(AUTH_CHALLENGE, 0, {1, 2, 3, 4});
    auto challenge = reader.next();
    ASSERT_TRUE(challenge && challenge->type == AUTH_CHALLENGE);
    EXPECT_EQ(challenge->payload, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    server.close();  // the target's end reaches the client as TLS's closing alert
    EXPECT_FALSE(reader.next());
}

// A whole login and a key through the relay to an agent in the clear, with a listener between
// client and relay: in the clear it reads the key; with the relay's TLS, neither key nor screen.
TEST_F(RelayTls, AListenerBetweenClientAndRelayReadsNoKeyAndNoScreen) {
    constexpr const char* SHOWN = "Confidential-7";
    RunningAgent agent({shell_screen("Main", std::string("printf ") + SHOWN + "; exec sleep 600")});
    for (const bool private_hop : {false, true}) {
        SCOPED_TRACE(private_hop ? "the relay's TLS" : "in the clear");
        RelayConfig relay_config = config(agent.port(), false);
        if (!private_hop) relay_config.tls = nullptr;
        RunningRelay relay(std::move(relay_config));
        varnel::test::RecordingProxy listener(relay.port());
        platform::Socket socket = platform::Socket::open_tcp();
        ASSERT_EQ(socket.connect_ipv4(platform::ipv4_loopback, listener.port()), 0);
        // Every read below blocks: past the bound, the socket is shut down under it.
        std::promise<void> done;
        std::thread watchdog([&socket, finished = done.get_future()] {
            if (finished.wait_for(std::chrono::milliseconds(BOUND_MS)) != std::future_status::ready) {
                socket.shutdown_both();
            }
        });
        struct Join {
            std::promise<void>& done;
            std::thread& watchdog;
            ~Join() {
                done.set_value();
                watchdog.join();
            }
        } join{done, watchdog};
        Reader reader{socket};
        ASSERT_TRUE(reader.next());  // PROXY_READY
        platform::TlsHandshakeResult tls;
        if (private_hop) {
            ASSERT_EQ(socket.send_all(build_tls_start()), 0);
            tls = platform::start_tls_client(socket, {}, BOUND_MS);
            ASSERT_TRUE(tls.stream) << tls.error;
            reader.stream = tls.stream.get();
        }
        const auto send = [&](const std::vector<std::uint8_t>& bytes) {
            return tls.stream ? tls.stream->send_all(bytes, BOUND_MS) : socket.send_all(bytes);
        };
        ASSERT_EQ(send(*build_proxy_connect("127.0.0.1", agent.port(), false)), 0);
        auto challenge = reader.next();
        ASSERT_TRUE(challenge && challenge->type == AUTH_CHALLENGE);
        ASSERT_TRUE(reader.next());  // SERVER_INFO
        ASSERT_EQ(send(build_auth_response(*login_digest(PASSWORD, challenge->payload))), 0);
        auto accepted = reader.next();
        ASSERT_TRUE(accepted && accepted->type == AUTH_ACCEPTED);
        // The key first: the screen cannot come back before the key has passed the listener.
        const auto key = build_key(1, 'Z');
        ASSERT_EQ(send(key), 0);
        ASSERT_EQ(send(build_screen_start(1)), 0);

        // The client itself reads the screen either way; only then is the capture looked at.
        ScreenImage image{};
        const auto shown = [&] { return std::string(image.begin(), image.begin() + 2000).find(SHOWN) != std::string::npos; };
        while (!shown()) {
            auto message = reader.next();
            ASSERT_TRUE(message) << "the screen never showed the text";
            if (message->type != SCREEN_FULL && message->type != SCREEN_DELTA) continue;
            auto fields = read_screen_update_fields(message->payload);
            ASSERT_TRUE(fields);
            ASSERT_TRUE(apply_screen_cells(fields->coded_cells,
                                           message->type == SCREEN_FULL ? UpdateKind::full_image : UpdateKind::delta,
                                           image));
            ASSERT_EQ(send(build_screen_ack(1, fields->sequence)), 0);
        }
        const std::string key_bytes(key.begin(), key.end());
        // In the clear the key's packet passes whole; the screen's text may pass in pieces.
        EXPECT_EQ(listener.captured_contains(key_bytes), !private_hop);
        if (private_hop) {
            EXPECT_FALSE(listener.captured_contains(SHOWN));
        }
    }
}

// The client's end of the relay's TLS with the target named inside it: what a session through
// such a relay runs the server's own TLS over.
std::shared_ptr<platform::Stream> open_private_hop(platform::Socket& socket, std::uint16_t relay_port,
                                                   std::uint16_t target_port) {
    if (socket.connect_ipv4(platform::ipv4_loopback, relay_port) != 0) return nullptr;
    Reader reader{socket};
    if (!reader.next() || socket.send_all(build_tls_start()) != 0) return nullptr;
    platform::TlsHandshakeResult hop = platform::start_tls_client(socket, {}, BOUND_MS);
    if (!hop.stream || hop.stream->send_all(*build_proxy_connect("127.0.0.1", target_port, false), BOUND_MS) != 0) {
        return nullptr;
    }
    return std::move(hop.stream);
}

// The target's end: the server's TLS handshake run by hand over the accepted socket.
std::unique_ptr<platform::TlsEngine> serve_tls(platform::Socket& accepted, const platform::TlsServerIdentity& identity) {
    std::string error;
    auto engine = platform::TlsEngine::server(identity, error);
    std::vector<std::uint8_t> bytes(20000);
    while (engine && engine->state() == platform::TlsEngine::State::handshaking) {
        std::size_t count = 0;
        if (accepted.receive(bytes, count) != 0 || count == 0) return nullptr;
        engine->feed(std::span(bytes.data(), count));
        std::vector<std::uint8_t> out;
        engine->take_output(out);
        if (!out.empty() && accepted.send_all(out) != 0) return nullptr;
    }
    return engine;
}

// A client whose hop to a relay requiring TLS names a target of the test's own, taken raw.
class RelayTlsToTarget : public RelayTls {
protected:
    void SetUp() override {
        RelayTls::SetUp();
        ASSERT_TRUE(target_.valid());
        relay_ = std::make_unique<RunningRelay>(config(target_.local_port(), true));
        hop_ = open_private_hop(client_, relay_->port(), target_.local_port());
        ASSERT_TRUE(hop_);
        accepted_ = target_.accept();
        ASSERT_TRUE(accepted_.valid());
    }

    platform::Socket target_ = platform::Socket::listen_tcp(platform::ipv4_loopback, 0, 4);
    std::unique_ptr<RunningRelay> relay_;
    platform::Socket client_ = platform::Socket::open_tcp();
    std::shared_ptr<platform::Stream> hop_;  // the relay's TLS, the target named inside it
    platform::Socket accepted_;              // the target's end
};

TEST_F(RelayTlsToTarget, ATargetsTlsRunsInsideTheRelays) {
    std::unique_ptr<platform::TlsEngine> served;
    std::thread server([&] { served = serve_tls(accepted_, *identity_); });
    platform::TlsHandshakeResult inner = platform::start_tls_client(hop_, {}, BOUND_MS);
    server.join();
    ASSERT_TRUE(inner.stream) << inner.error;
    ASSERT_TRUE(served);
    EXPECT_EQ(inner.peer_fingerprint, identity_->fingerprint());

    const std::vector<std::uint8_t> typed = {'k', 'e', 'y'};
    ASSERT_EQ(inner.stream->send_all(typed, BOUND_MS), 0);
    std::vector<std::uint8_t> plaintext;
    std::vector<std::uint8_t> bytes(20000);
    while (plaintext.size() < typed.size()) {
        std::size_t count = 0;
        ASSERT_EQ(accepted_.receive(bytes, count), 0);
        ASSERT_NE(count, 0u);
        served->feed(std::span(bytes.data(), count));
        served->read(plaintext);
    }
    EXPECT_EQ(plaintext, typed);
}

// Half a record and then silence: the handshake inside gives up at its time limit, as it does
// on a bare socket, instead of waiting for the rest of the record.
TEST_F(RelayTlsToTarget, HalfARecordInsideTheRelaysTlsEndsTheHandshakeInTime) {
    ASSERT_EQ(accepted_.send_all(std::vector<std::uint8_t>{0x16, 0x03, 0x03}), 0);
    const auto began = std::chrono::steady_clock::now();
    platform::TlsHandshakeResult inner = platform::start_tls_client(hop_, {}, 300);
    EXPECT_FALSE(inner.stream);
    EXPECT_EQ(inner.error, "TLS handshake failed: the server did not answer in time");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(BOUND_MS));
}

TEST_F(RelayTls, WithoutTlsTheGreetingIsTheOriginalOne) {
    RelayConfig plain;
    plain.listen_port = 0;
    RunningRelay relay(std::move(plain));
    TestClient client(relay.port());
    auto ready = client.next();
    ASSERT_TRUE(ready && ready->type == PROXY_READY);
    EXPECT_TRUE(ready->payload.empty());
}

// A client of the original kind reads PROXY_READY by its length and never looks at the payload:
// the relay's TLS offer there costs it nothing, and it is relayed in the clear as before.
TEST_F(RelayTls, AClientOfTheOriginalKindSkipsTheOfferAndIsRelayedInTheClear) {
    varnel::test::LoopbackServer server;
    RunningRelay relay(config(server.port(), false));
    TestClient client(relay.port());
    auto ready = client.next();
    ASSERT_TRUE(ready && ready->type == PROXY_READY);
    EXPECT_EQ(ready->payload, std::vector<std::uint8_t>(TLS_OFFER.begin(), TLS_OFFER.end()));

    client.send(*build_proxy_connect("127.0.0.1", server.port(), false));
    ASSERT_TRUE(server.wait_for_client());
    server.send_packet(AUTH_CHALLENGE, 0, {1, 2, 3, 4});
    auto challenge = client.next();
    ASSERT_TRUE(challenge && challenge->type == AUTH_CHALLENGE);
    EXPECT_EQ(challenge->payload, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    client.send(build_screen_start(3));
    ASSERT_TRUE(server.wait_for_packets(1));
    EXPECT_EQ(server.packets()[0].type, SCREEN_START);
}

// Every refusal closes that connection with a line in the log, and the relay serves the next.
TEST_F(RelayTls, RefusesBadFirstBytesWithALogLine) {
    LogCapture log;
    varnel::test::LoopbackServer server;
    RunningRelay on(config(server.port(), false));
    RunningRelay required(config(server.port(), true));
    RelayConfig off_config = config(server.port(), false);
    off_config.tls = nullptr;
    RunningRelay off(std::move(off_config));
    auto with_length = [](std::vector<std::uint8_t> packet, std::uint8_t length) {
        packet[1] = length;
        packet.resize(packet.size() + length);
        return packet;
    };
    const std::vector<std::uint8_t> client_hello = {0x16, 0x03, 0x01, 0x00, 0xF4, 0x01, 0x00, 0x00, 0xF0, 0x03, 0x03};
    std::vector<std::uint8_t> start_then_garbage = build_tls_start();
    start_then_garbage.insert(start_then_garbage.end(), 300, 0x16);
    struct Case {
        const char* name;
        RunningRelay& relay;
        std::vector<std::uint8_t> bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"a handshake without asking", on, client_hello, "malformed connect request"},
        {"garbage for a handshake", on, start_then_garbage, "TLS handshake failed"},
        {"TLS_START with a payload", on, with_length(build_tls_start(), 4), "malformed TLS_START"},
        {"a request in the clear where TLS is required", required,
         *build_proxy_connect("127.0.0.1", server.port(), false), "TLS is required"},
        {"TLS_START where none was offered", off, build_tls_start(), "TLS_START not offered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(c.relay.port());
        auto ready = client.next();
        ASSERT_TRUE(ready && ready->type == PROXY_READY);
        client.send(c.bytes);
        EXPECT_TRUE(client.wait_for_end());
        EXPECT_TRUE(log.wait_for(c.logged, BOUND_MS)) << log.text();
    }
    EXPECT_FALSE(server.wait_for_client(0)) << "a refused client reached the target";
}

}  // namespace
}  // namespace varnel::agent::test
