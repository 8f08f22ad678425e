// The clear as the user's choice: a server that makes no TLS offer gets no login answer until the
// user allows it or the choice is on record, and none at all when the user insists on TLS.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/tls_upgrade.h"
#include "protocol/wire.h"
#include "support/driver_fixture.h"
#include "support/environment.h"
#include "support/loopback_server.h"

namespace varnel::test {
namespace {

struct ConsentCase {
    const char* name;
    protocol::PlainAnswer answer = protocol::PlainAnswer::once;  // if asked
    bool require_tls = false;
    bool allow_plain = false;
    // A line already in known_servers; "PORT" stands for the server's port.
    std::string on_record;
    bool asked = false;
    bool answered = false;  // the server got the login answer
    bool told = false;      // the one-time notice that the session is not private
    std::string box;        // what the message box says at the end, when the login ended there
    std::string moved_from;  // the question says the name is on record at this other address
};

class PlainConsentTest : public DriverTest, public testing::WithParamInterface<ConsentCase> {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "varnel-consent-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        config_.emplace("XDG_CONFIG_HOME", folder_.string());
        settings.ask_about_plain = [this](const protocol::PlainQuestion& question) {
            questions_.push_back(question);
            packets_when_asked_ = peer_ ? peer_->packets().size() : 0;
            return answer_;
        };
        settings.tell_not_private = [this](const std::string& endpoint) { told_.push_back(endpoint); };
    }
    void TearDown() override {
        DriverTest::TearDown();
        config_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path known_servers() const { return folder_ / "varnel" / "known_servers"; }
    void put_on_record(const std::string& line) {
        std::filesystem::create_directories(folder_ / "varnel");
        std::ofstream(known_servers()) << line << "\n";
    }
    std::string on_record() const {
        std::ifstream file(known_servers());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // A server of the original kind: its greeting, and once an answer comes, the verdict, a
    // screen list and its close, which ends the session.
    void serve_plain(LoopbackServer& peer) {
        peer_ = &peer;
        peer.send_packet(protocol::AUTH_CHALLENGE, 0, {1, 2, 3, 4});
        peer.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0, 'x', 0});
        peer.when_received(protocol::AUTH_RESPONSE, [](LoopbackServer& p, const RecordedPacket&) {
            p.send_packet(protocol::AUTH_ACCEPTED);
            p.send_packet(protocol::SCREEN_LIST, 7, {0, 0, 0, 7, 'M', 0});
            p.close();
        });
    }
    static bool got_an_answer(LoopbackServer& peer) {
        EXPECT_TRUE(peer.wait_for_client_end());
        for (const RecordedPacket& packet : peer.packets()) {
            if (packet.type == protocol::AUTH_RESPONSE) return true;
        }
        return false;
    }
    static std::string endpoint_of(const LoopbackServer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

    std::filesystem::path folder_;
    std::optional<ScopedEnvironment> config_;
    protocol::PlainAnswer answer_ = protocol::PlainAnswer::once;
    LoopbackServer* peer_ = nullptr;
    std::vector<protocol::PlainQuestion> questions_;
    std::size_t packets_when_asked_ = 0;
    std::vector<std::string> told_;
};

TEST_P(PlainConsentTest, TheClearIsDecidedBeforeAnyAnswerGoesOut) {
    const ConsentCase& c = GetParam();
    LoopbackServer peer;
    std::string line = c.on_record;
    if (const auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, std::to_string(peer.port()));
    if (!line.empty()) put_on_record(line);
    answer_ = c.answer;
    settings.require_tls = c.require_tls;
    settings.allow_plain = c.allow_plain;
    serve_plain(peer);
    start_driver(peer);
    const int result = finish_driver(peer);

    EXPECT_EQ(got_an_answer(peer), c.answered);
    EXPECT_EQ(result, c.answered ? 0 : 1);
    ASSERT_EQ(questions_.size(), c.asked ? 1u : 0u);
    if (c.asked) {
        EXPECT_EQ(questions_[0].endpoint, endpoint_of(peer));
        EXPECT_EQ(questions_[0].address, "127.0.0.1");
        EXPECT_FALSE(questions_[0].relay);
        EXPECT_EQ(packets_when_asked_, 0u) << "something was sent before the question";
        EXPECT_EQ(questions_[0].recorded_address, c.moved_from);
    }
    EXPECT_EQ(told_, c.told ? std::vector<std::string>{endpoint_of(peer)} : std::vector<std::string>{});
    if (!c.box.empty()) EXPECT_EQ(box_texts, std::vector<std::string>{c.box});
}

const char* const REFUSED = "Server does not offer a private session: connection refused";
const char* const TLS_REQUIRED = "TLS is required; the server offers none: connection refused";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainConsentTest,
    testing::Values(
        ConsentCase{.name = "OnceGoesOnAfterTheQuestion", .answer = protocol::PlainAnswer::once, .asked = true,
                    .answered = true},
        ConsentCase{.name = "NoSendsNothing", .answer = protocol::PlainAnswer::refuse, .asked = true,
                    .box = REFUSED},
        ConsentCase{.name = "ARememberedServerGoesOnWithTheNotice", .on_record = "127.0.0.1:PORT plain 127.0.0.1",
                    .answered = true, .told = true},
        ConsentCase{.name = "ALineForAnotherAddressIsNoConsent", .answer = protocol::PlainAnswer::refuse,
                    .on_record = "127.0.0.1:PORT plain 127.0.0.2", .asked = true, .box = REFUSED,
                    .moved_from = "127.0.0.2"},
        ConsentCase{.name = "ALineForAnotherPortIsNoConsent", .answer = protocol::PlainAnswer::refuse,
                    .on_record = "127.0.0.1:1 plain 127.0.0.1", .asked = true, .box = REFUSED},
        ConsentCase{.name = "AllowPlainGoesOnWithTheNotice", .allow_plain = true, .answered = true, .told = true},
        ConsentCase{.name = "RequireTlsRefusesWithoutAsking", .require_tls = true, .box = TLS_REQUIRED},
        ConsentCase{.name = "RequireTlsWinsOverARememberedServer", .require_tls = true,
                    .on_record = "127.0.0.1:PORT plain 127.0.0.1", .box = TLS_REQUIRED},
        ConsentCase{.name = "RequireTlsWinsOverAllowPlain", .require_tls = true, .allow_plain = true,
                    .box = TLS_REQUIRED}),
    [](const testing::TestParamInfo<ConsentCase>& info) { return std::string(info.param.name); });

// Y is asked once: the server is on record from then on, by host, port and address.
TEST_F(PlainConsentTest, YesIsRememberedAndNotAskedAgain) {
    answer_ = protocol::PlainAnswer::remember;
    std::uint16_t port = 0;
    {
        LoopbackServer first;
        port = first.port();
        serve_plain(first);
        start_driver(first);
        EXPECT_EQ(finish_driver(first), 0);
        EXPECT_TRUE(got_an_answer(first));
    }
    EXPECT_EQ(on_record(), "127.0.0.1:" + std::to_string(port) + " plain 127.0.0.1\n");
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(told_.empty()) << "the question said it already";

    LoopbackServer again(port);
    serve_plain(again);
    start_driver(again);
    EXPECT_EQ(finish_driver(again), 0);
    EXPECT_TRUE(got_an_answer(again));
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(told_.size(), 1u);
}

// A key on record for the server means it was private: without the offer it is refused, and
// nobody is asked whether the clear will do.
TEST_F(PlainConsentTest, AServerWithAKeyOnRecordIsNotOfferedTheClear) {
    LoopbackServer peer;
    put_on_record(endpoint_of(peer) + " SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM");
    serve_plain(peer);
    start_driver(peer);
    EXPECT_EQ(finish_driver(peer), 1);
    EXPECT_FALSE(got_an_answer(peer));
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(box_texts, std::vector<std::string>{"Server no longer offers TLS: connection refused"});
}

// A line of the file that cannot be read is told once a run, before the session goes on, and
// stays in the file when a choice is remembered after it.
TEST_F(PlainConsentTest, AnUnreadableLineIsToldOnceAndKept) {
    std::vector<std::vector<std::string>> told_problems;
    settings.tell_file_problems = [&told_problems](const std::vector<std::string>& problems) {
        told_problems.push_back(problems);
    };
    answer_ = protocol::PlainAnswer::remember;
    put_on_record("this is no entry");
    std::uint16_t port = 0;
    {
        LoopbackServer first;
        port = first.port();
        serve_plain(first);
        start_driver(first);
        EXPECT_EQ(finish_driver(first), 0);
        EXPECT_TRUE(got_an_answer(first));
    }
    ASSERT_EQ(told_problems.size(), 1u);
    ASSERT_EQ(told_problems[0].size(), 1u);
    EXPECT_NE(told_problems[0][0].find(known_servers().string() + " line 1: "), std::string::npos) << told_problems[0][0];
    EXPECT_EQ(on_record(), "this is no entry\n127.0.0.1:" + std::to_string(port) + " plain 127.0.0.1\n");

    LoopbackServer again(port);
    serve_plain(again);
    start_driver(again);
    EXPECT_EQ(finish_driver(again), 0);
    EXPECT_EQ(told_problems.size(), 1u) << "the same line was told twice";
}

}  // namespace
}  // namespace varnel::test
