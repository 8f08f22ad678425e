// The login against a scripted loopback server: every outcome of the exchange, the response
// digest, the server texts, silent servers and the login behind a relay.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_slot.h"
#include "protocol/connection.h"
#include "protocol/login.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/wire.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"

namespace varnel::test {
namespace {

using protocol::LoginResult;
using protocol::Message;
using Bytes = std::vector<std::uint8_t>;
using Step = std::function<void(LoopbackServer&)>;

// packets_sent_so_far finds its own marker by this parameter, so a packet from the login that
// carried the same value would be mistaken for it.
constexpr std::uint32_t MARKER_SCREEN = 0xABCD;
// Four bytes are the least the login takes as a challenge: the cases with three bytes and with
// none must fail.
const Bytes CHALLENGE = {0x11, 0x22, 0x33, 0x44};
const std::string PASSWORD = "console secret";

// The step holds copies of its arguments, so it can sit in a script and be run later against
// whichever peer it is given. The parameter comes last here but second in send_packet.
Step sends(std::uint32_t type, Bytes payload = {}, std::uint32_t parameter = 0) {
    return [=](LoopbackServer& peer) { peer.send_packet(type, parameter, payload); };
}
// challenge() sends CHALLENGE, while challenge({}) sends an empty payload; the empty braces do not
// select the default.
Step challenge(Bytes payload = CHALLENGE) { return sends(protocol::AUTH_CHALLENGE, payload); }
Step server_info() { return sends(protocol::SERVER_INFO, {'S', 'R', 'V', '1', 0, 'x', 0}); }
Step accepted() { return sends(protocol::AUTH_ACCEPTED); }
Step rejected() { return sends(protocol::AUTH_REJECTED); }
// The screen number 1 appears twice, as the packet parameter and in the first four payload bytes,
// high byte first. The text "A" and its NUL follow.
Step screen_list() { return sends(protocol::SCREEN_LIST, {0, 0, 0, 1, 'A', 0}, 1); }
Step closes() { return [](LoopbackServer& peer) { peer.close(); }; }
Step resets() { return [](LoopbackServer& peer) { peer.reset(); }; }

Bytes md5(const Bytes& input) {
    Bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// The response worked out here from the definition, independently of the code under test.
Bytes expected_response(const std::string& password, const Bytes& challenge_payload) {
    // substr stops at the end of a shorter password, so only longer ones are cut: 40 characters
    // become 32, and an empty password hashes zero bytes.
    const std::string used = password.substr(0, 32);
    Bytes block = md5(Bytes(used.begin(), used.end()));
    // The second hash covers 20 bytes: the 16 of the password digest, then the first 4 of the
    // challenge. The payload must hold at least four bytes, or the range would run past its end.
    block.insert(block.end(), challenge_payload.begin(), challenge_payload.begin() + 4);
    return md5(block);
}

// Each test starts with the session connected to server. A test that needs another peer has to
// close and release that session before it opens the next one.
class LoginTest : public ConnectedSessionTest {
protected:
    LoopbackServer server;
    // Stays empty unless the login calls the handler, so has_value() also tells whether it was
    // called.
    std::optional<Message> handed_over;
    // What the handler returns to the login: 0 lets it end as accepted, while 1 makes it fail even
    // after the server has accepted.
    int handler_result = 0;

    void SetUp() override {
        ConnectedSessionTest::SetUp();
        ASSERT_TRUE(open_session_to(server.port()));
    }

    // The whole script is sent before run_login starts, so the verdict is on its way before the
    // client has answered the challenge. The steps never react to the client; the login has to
    // take the messages one by one in their order.
    void play(const std::vector<Step>& script) {
        for (const Step& step : script) step(server);
    }

    LoginResult run_login(const std::optional<std::string>& password, bool relay_in_use = false) {
        return protocol::login(password, relay_in_use, [this](Message message) {
            handed_over = std::move(message);
            return handler_result;
        });
    }

    // Every packet the client sent before this call. A marker sent now arrives after them, so
    // once it is in, nothing sent earlier is still on its way.
    std::vector<RecordedPacket> packets_sent_so_far() {
        protocol::send_screen_start(MARKER_SCREEN);
        if (!eventually([&] {
                auto packets = server.packets();
                return !packets.empty() && packets.back().parameter == MARKER_SCREEN;
            })) {
            ADD_FAILURE() << "the marker never arrived";
            // A function that returns a value cannot use ASSERT macros, so the failure is recorded
            // by hand and the caller goes on with an empty list.
            return {};
        }
        // The marker is the last packet in this list, and removing it leaves what the login itself
        // sent. This holds only while nothing else sends after the marker.
        auto packets = server.packets();
        packets.pop_back();
        return packets;
    }
};

// either is for a reset, which can break the connection before the peer has recorded the response,
// so neither outcome can be demanded.
enum class Response { sent, not_sent, either };

struct LoginCase {
    const char* name;
    std::vector<Step> script;
    LoginResult result;
    const char* error;
    Response response;
};

// GoogleTest accepts only letters, digits and underscores in these names, so "closed after
// accepted" becomes "closed_after_accepted". Names must still differ from each other after the
// replacement.
std::string case_name(const ::testing::TestParamInfo<LoginCase>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
    return name;
}

class LoginExchange : public LoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginExchange, EndsAsTheServerPlaysIt) {
    const LoginCase& test_case = GetParam();
    play(test_case.script);
    EXPECT_EQ(run_login(PASSWORD), test_case.result);
    EXPECT_EQ(platform::error_text(), test_case.error);
    // After a reset the marker could not arrive either, so looking at the packets would only add a
    // false failure. The cases with closes() do go on, and so rely on a closed peer still
    // recording what the client sends.
    if (test_case.response == Response::either) return;
    const auto sent = packets_sent_so_far();
    const bool responded = std::ranges::any_of(
        sent, [](const RecordedPacket& p) { return p.type == protocol::AUTH_RESPONSE; });
    EXPECT_EQ(responded, test_case.response == Response::sent);
}

const char* const AUTHORIZATION = "Authorization failure";
constexpr LoginResult FAILED = LoginResult::failed;

// The response goes out only once both the challenge and the server info are in. A verdict in
// place of the server info therefore means not_sent, while a screen list in place of the verdict
// means sent. A refusal by the server has its own text; every other failure here shares
// AUTHORIZATION.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoginExchange,
    ::testing::ValuesIn(std::vector<LoginCase>{
        {"accepted", {challenge(), server_info(), accepted(), screen_list()}, LoginResult::accepted,
         "", Response::sent},
        {"rejected", {challenge(), server_info(), rejected()}, LoginResult::refused,
         "Authentication failure", Response::sent},
        {"server info before the challenge", {server_info(), challenge()}, FAILED, AUTHORIZATION,
         Response::not_sent},
        {"relay greeting where the challenge belongs",
         {sends(protocol::PROXY_READY), challenge(), server_info()}, FAILED, AUTHORIZATION,
         Response::not_sent},
        {"verdict where server info belongs", {challenge(), accepted()}, FAILED, AUTHORIZATION,
         Response::not_sent},
        {"screen list where the verdict belongs", {challenge(), server_info(), screen_list()},
         FAILED, AUTHORIZATION, Response::sent},
        {"screen released where the screen list belongs",
         {challenge(), server_info(), accepted(), sends(protocol::SCREEN_RELEASED)}, FAILED,
         AUTHORIZATION, Response::sent},
        {"challenge of three bytes",
         {challenge({1, 2, 3}), server_info(), accepted(), screen_list()}, FAILED, AUTHORIZATION,
         Response::not_sent},
        {"empty challenge", {challenge({}), server_info()}, FAILED, AUTHORIZATION,
         Response::not_sent},
        {"closed before the challenge", {closes()}, FAILED, AUTHORIZATION, Response::not_sent},
        {"closed after the challenge", {challenge(), closes()}, FAILED, AUTHORIZATION,
         Response::not_sent},
        {"closed after server info", {challenge(), server_info(), closes()}, FAILED, AUTHORIZATION,
         Response::sent},
        {"closed after accepted", {challenge(), server_info(), accepted(), closes()}, FAILED,
         AUTHORIZATION, Response::sent},
        {"reset after server info", {challenge(), server_info(), resets()}, FAILED, AUTHORIZATION,
         Response::either},
    }),
    case_name);

TEST_F(LoginTest, HandsTheFirstScreenListOverAndStopsWhenTheHandlerSaysSo) {
    play({challenge(), server_info(), accepted(),
          sends(protocol::SCREEN_LIST, {0, 0, 0, 5, 'M', 'a', 'i', 'n', 0}, 5)});
    // The server has accepted by the time the handler runs, so the failed result below can come
    // only from this value.
    handler_result = 1;
    EXPECT_EQ(run_login(PASSWORD), LoginResult::failed);
    ASSERT_TRUE(handed_over.has_value());
    EXPECT_EQ(handed_over->type, protocol::SCREEN_LIST);
    EXPECT_EQ(handed_over->parameter, 5u);
    EXPECT_EQ(handed_over->payload, (Bytes{0, 0, 0, 5, 'M', 'a', 'i', 'n', 0}));
}

struct DigestCase {
    const char* name;
    std::string password;
    Bytes challenge;
};

TEST_F(LoginTest, RespondsWithTheDigestOfPasswordAndChallenge) {
    const DigestCase cases[] = {
        {"short password", "abc", {0xDE, 0xAD, 0xBE, 0xEF}},
        {"empty password is hashed as no bytes", "", {1, 2, 3, 4}},
        {"40 characters count as their first 32", std::string(32, 'p') + "ignored!", {9, 8, 7, 6}},
        {"challenge bytes after the fourth make no difference", "abc", {1, 2, 3, 4, 5, 6, 7}},
    };
    for (const DigestCase& test_case : cases) {
        // The session is shared state, so the connection made by SetUp, or by the previous case,
        // has to go before this case connects to its own peer.
        protocol::session_close();
        protocol::session_release();
        LoopbackServer peer;
        ASSERT_TRUE(open_session_to(peer.port()));
        for (const Step& step : {challenge(test_case.challenge), server_info(), accepted(),
                                 screen_list()}) {
            step(peer);
        }
        EXPECT_EQ(run_login(test_case.password), LoginResult::accepted) << test_case.name;
        // The verdict was sent ahead of the response, so the login can return while its response
        // is still on its way to the peer.
        ASSERT_TRUE(peer.wait_for_packets(1)) << test_case.name;
        // Taking the front packet also checks that the response is the first thing the client
        // sends.
        const RecordedPacket response = peer.packets().front();
        EXPECT_EQ(response.type, protocol::AUTH_RESPONSE) << test_case.name;
        EXPECT_EQ(response.parameter, 0u) << test_case.name;
        EXPECT_EQ(response.payload, expected_response(test_case.password, test_case.challenge))
            << test_case.name;
    }
}

struct ServerInfoCase {
    const char* name;
    Bytes payload;
    std::optional<std::string> server_name;
    std::optional<std::string> server_extra;
};

TEST_F(LoginTest, KeepsTheServerTextsAndTakesMissingOnesAsNone) {
    // A text that is absent differs from one that is empty: {0, 0} holds two empty texts, an empty
    // payload holds none. Without a NUL the first text runs to the end of the payload. The empty
    // payload follows the case with both texts, so a leftover "SRV1" would show.
    const ServerInfoCase cases[] = {
        {"both texts", {'S', 'R', 'V', '1', 0, 'x', 'y', 0}, "SRV1", "xy"},
        {"empty payload", {}, std::nullopt, std::nullopt},
        {"one text without its NUL", {'S', 'R', 'V'}, "SRV", std::nullopt},
        {"two empty texts", {0, 0}, "", ""},
    };
    for (const ServerInfoCase& test_case : cases) {
        protocol::session_close();
        protocol::session_release();
        LoopbackServer peer;
        ASSERT_TRUE(open_session_to(peer.port()));
        for (const Step& step : {challenge(), sends(protocol::SERVER_INFO, test_case.payload),
                                 accepted(), screen_list()}) {
            step(peer);
        }
        EXPECT_EQ(run_login(PASSWORD), LoginResult::accepted) << test_case.name;
        EXPECT_EQ(session().server_name, test_case.server_name) << test_case.name;
        EXPECT_EQ(session().server_extra, test_case.server_extra) << test_case.name;
    }
}

TEST_F(LoginTest, WithoutAPasswordNothingIsSentAndNothingReported) {
    play({challenge(), server_info()});
    EXPECT_EQ(run_login(std::nullopt), LoginResult::failed);
    // A login that went on without a password would run into a missing verdict and report an
    // authorization failure, so the empty text shows that it stopped by itself.
    EXPECT_EQ(platform::error_text(), "");
    EXPECT_TRUE(packets_sent_so_far().empty());
}

TEST_F(LoginTest, ASilentServerEndsEachWaitWithAuthorizationFailure) {
    // Each script is one message longer than the last, so the silence falls in turn on the wait
    // for the challenge, the server info, the verdict and the screen list.
    const std::vector<Step> scripts[] = {
        {},
        {challenge()},
        {challenge(), server_info()},
        {challenge(), server_info(), accepted()},
    };
    protocol::set_reply_timeout_ms(100);
    for (const auto& script : scripts) {
        protocol::session_close();
        protocol::session_release();
        // Each case leaves the same text behind, so without clearing it a later case could pass on
        // the text of an earlier one.
        platform::clear_error();
        LoopbackServer peer;
        ASSERT_TRUE(open_session_to(peer.port()));
        for (const Step& step : script) step(peer);
        EXPECT_EQ(run_login(PASSWORD), FAILED) << script.size() << " messages before the silence";
        EXPECT_EQ(platform::error_text(), AUTHORIZATION)
            << script.size() << " messages before the silence";
    }
}

// Behind a relay the exchange has already counted the first message off the semaphore; a login
// that waited for it would come up one count short and fail at its last wait.
TEST_F(LoginTest, BehindARelayTheFirstMessageIsTakenWithoutWaiting) {
    protocol::session_close();
    protocol::session_release();
    // These are whole packets, headers included, which the relay passes on as if they came from
    // the server behind it.
    const std::vector<Bytes> forwarded = {
        packet_bytes(protocol::AUTH_CHALLENGE, 0, CHALLENGE),
        packet_bytes(protocol::SERVER_INFO, 0, Bytes{'S', 0, 'E', 0}),
        packet_bytes(protocol::AUTH_ACCEPTED, 0),
        packet_bytes(protocol::SCREEN_LIST, 2, Bytes{0, 0, 0, 2, 'B', 0}),
    };
    LoopbackRelay relay(LoopbackRelay::Answer::play_script, forwarded);
    ASSERT_TRUE(open_session_to(relay.port()));
    protocol::set_reply_timeout_ms(1000);
    ASSERT_EQ(protocol::proxy_handshake("srv", 0, 0), 0) << platform::error_text();
    // The true tells the login that the challenge, left in the queue by proxy_handshake, no longer
    // has a count on the semaphore.
    EXPECT_EQ(run_login(PASSWORD, true), LoginResult::accepted) << platform::error_text();
    ASSERT_TRUE(handed_over.has_value());
    EXPECT_EQ(handed_over->parameter, 2u);
    EXPECT_EQ(session().server_name, "S");
}

}  // namespace
}  // namespace varnel::test
