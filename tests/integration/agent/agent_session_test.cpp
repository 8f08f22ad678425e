// varnel-agent on loopback, driven by a client built from the client's own protocol code.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent_test_client.h"

namespace varnel::agent::test {
namespace {

using namespace protocol;

constexpr std::uint16_t ENTER = 0x0D00;
constexpr std::uint16_t BACKSPACE = 0x0800;

std::uint16_t char_key(char c) { return static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8); }

void type_text(TestClient& client, std::uint32_t screen, std::string_view text) {
    for (char c : text) client.send(build_key(screen, char_key(c)));
}

// Skips (and acknowledges) screen updates up to the next message of another type.
std::optional<Message> next_non_update(TestClient& client, std::uint32_t watched) {
    while (auto message = client.next()) {
        if (message->type != SCREEN_FULL && message->type != SCREEN_DELTA) return message;
        client.apply(*message);
        client.acknowledge(watched);
    }
    return std::nullopt;
}

bool row_contains(const TestClient& client, int row, std::string_view text) {
    return client.row_text(row).find(text) != std::string::npos;
}

bool screen_contains(const TestClient& client, std::string_view text) {
    for (int row = 0; row < 25; ++row) {
        if (row_contains(client, row, text)) return true;
    }
    return false;
}

// Red on blue, a space, then box drawing; the cursor is left at row 3, column 6 (1-based).
constexpr const char* PATTERN =
    "printf '\\033[31;44mRED\\033[0m \\342\\224\\214\\342\\224\\200\\033[3;6HX'; exec sleep 600";

TEST(AgentLogin, GreetsListsScreensAndSendsTheFullImageFirst) {
    RunningAgent agent({shell_screen("Main", PATTERN), shell_screen("Other", "exec sleep 600")});
    TestClient client(agent.port());

    auto challenge = client.next();
    ASSERT_TRUE(challenge && challenge->type == AUTH_CHALLENGE);
    EXPECT_EQ(challenge->payload.size(), CHALLENGE_SIZE);
    auto info = client.next();
    ASSERT_TRUE(info && info->type == SERVER_INFO);
    auto reader = reader_new(info->payload);
    EXPECT_EQ(reader_string(reader), "SRV");
    EXPECT_EQ(reader_string(reader), "test agent");

    client.send(build_auth_response(*login_digest(PASSWORD, challenge->payload)));
    auto accepted = client.next();
    ASSERT_TRUE(accepted && accepted->type == AUTH_ACCEPTED);
    auto list = client.next();
    ASSERT_TRUE(list && list->type == SCREEN_LIST);
    EXPECT_EQ(list->parameter, 1u);
    auto screens = screens_in(*list);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].id, 1u);
    EXPECT_EQ(screens[0].name, "Main");
    EXPECT_EQ(screens[1].id, 2u);
    EXPECT_EQ(screens[1].name, "Other");

    client.send(build_screen_start(1));
    auto first = client.next();
    ASSERT_TRUE(first && first->type == SCREEN_FULL);
    EXPECT_EQ(first->parameter, 1u);
    ASSERT_TRUE(client.apply(*first));
    client.acknowledge(1);
    ASSERT_TRUE(row_contains(client, 2, "X") ||
                client.watch_until(1, [](const TestClient& c) { return row_contains(c, 2, "X"); }))
        << client.row_text(0);
    EXPECT_EQ(client.row_text(0).substr(0, 6), std::string("RED \xDA\xC4"));
    EXPECT_EQ(client.attribute_at(0, 0), 0x14);  // red (Windows 4) on blue (Windows 1)
    EXPECT_EQ(client.attribute_at(3, 0), 0x07);  // default: light grey on black
    EXPECT_EQ(client.cursor_column, 6);
    EXPECT_EQ(client.cursor_row, 2);
}

struct BadLoginCase {
    const char* name;
    std::function<void(TestClient&, const Message& challenge)> answer;
};

const BadLoginCase bad_logins[] = {
    {"wrong password", [](TestClient& c, const Message& ch) {
         c.send(build_auth_response(*login_digest("guess", ch.payload)));
     }},
    {"response one byte short", [](TestClient& c, const Message&) {
         auto bytes = packet_new(AUTH_RESPONSE, 0, 15).buffer;
         c.send(bytes);
     }},
    {"screen request before logging in", [](TestClient& c, const Message&) {
         c.send(build_screen_start(1));
     }},
};

TEST(AgentLogin, RefusesEveryBadLoginAndCloses) {
    RunningAgent agent({shell_screen("Main", "exec sleep 600")});
    for (const auto& bad : bad_logins) {
        SCOPED_TRACE(bad.name);
        TestClient client(agent.port());
        auto challenge = client.next();
        auto info = client.next();
        ASSERT_TRUE(challenge && info);
        bad.answer(client, *challenge);
        auto outcome = client.next();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->type, AUTH_REJECTED);
        EXPECT_TRUE(client.wait_for_end());
    }
}

TEST(AgentLogin, DropsAClientThatSendsNothing) {
    RunningAgent agent({shell_screen("Main", "exec sleep 600")}, 200);
    TestClient client(agent.port());
    auto challenge = client.next();
    auto info = client.next();
    ASSERT_TRUE(challenge && info);
    EXPECT_TRUE(client.wait_for_end());
}

TEST(AgentStreaming, HoldsTheNextUpdateUntilTheAckAndMergesTheChanges) {
    RunningAgent agent({shell_screen("Echo", "printf ready; exec cat")});
    TestClient slow(agent.port());
    TestClient witness(agent.port());
    ASSERT_TRUE(slow.log_in());
    ASSERT_TRUE(witness.log_in());
    witness.send(build_screen_start(1));
    ASSERT_TRUE(witness.watch_until(1, [](const TestClient& c) { return row_contains(c, 0, "ready"); }));
    slow.send(build_screen_start(1));
    auto full = slow.next();
    ASSERT_TRUE(full && full->type == SCREEN_FULL);
    ASSERT_TRUE(slow.apply(*full));
    ASSERT_TRUE(row_contains(slow, 0, "ready"));

    // The witness is served in the same turn of the agent's loop, after the slow client: once
    // the witness sees a change, an unpaced update to the slow client would already be here.
    type_text(witness, 1, "ab");
    ASSERT_TRUE(witness.watch_until(1, [](const TestClient& c) { return row_contains(c, 0, "readyab"); }));
    EXPECT_TRUE(slow.nothing_pending());

    slow.acknowledge(1);
    auto delta = slow.next();
    ASSERT_TRUE(delta && delta->type == SCREEN_DELTA);
    ASSERT_TRUE(slow.apply(*delta));
    EXPECT_TRUE(row_contains(slow, 0, "readyab")) << slow.row_text(0);
    EXPECT_EQ(slow.image, witness.image);
}

TEST(AgentStreaming, KeysBecomeTheProgramsInput) {
    RunningAgent agent({shell_screen("Reader",
                                     "read line; printf '\\r\\nGOT[%s]' \"$line\"; exec sleep 600")});
    TestClient client(agent.port());
    ASSERT_TRUE(client.log_in());
    client.send(build_screen_start(1));
    type_text(client, 1, "hx");
    client.send(build_key(1, BACKSPACE));
    type_text(client, 1, "i");
    client.send(build_key(1, ENTER));
    EXPECT_TRUE(client.watch_until(1, [](const TestClient& c) { return screen_contains(c, "GOT[hi]"); }))
        << client.row_text(0);
}

TEST(AgentScreens, AnEndedProgramLeavesTheListAndItsWatcherIsReleased) {
    AgentConfig config = test_agent_config({shell_screen("Quitter", "read x"), shell_screen("Stay", "exec sleep 600")});
    config.restart.delay = std::chrono::milliseconds(0);  // restarts off
    RunningAgent agent(std::move(config));
    TestClient watcher(agent.port());
    TestClient other(agent.port());
    ASSERT_TRUE(watcher.log_in());
    ASSERT_TRUE(other.log_in());
    watcher.send(build_screen_start(1));
    other.send(build_screen_start(2));
    ASSERT_TRUE(other.watch_until(2, [](const TestClient&) { return true; }));

    watcher.send(build_key(1, ENTER));
    auto released = next_non_update(watcher, 1);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->type, SCREEN_RELEASED);
    EXPECT_EQ(released->parameter, 1u);
    auto list = next_non_update(watcher, 1);
    ASSERT_TRUE(list && list->type == SCREEN_LIST);
    EXPECT_EQ(list->parameter, 2u);  // the active screen moved to one that still exists
    ASSERT_EQ(screens_in(*list).size(), 1u);
    EXPECT_EQ(screens_in(*list)[0].name, "Stay");

    auto others_list = next_non_update(other, 2);
    ASSERT_TRUE(others_list);
    EXPECT_EQ(others_list->type, SCREEN_LIST);  // no release: it was not watching
}

// The program ends and a new one starts in the same screen: the watcher stays on it and sees
// the new program's picture, and the list still names the screen, with its id.
TEST(AgentScreens, AnEndedProgramStartsAgainInTheSameScreen) {
    AgentConfig config = test_agent_config({shell_screen("Shell", "printf 'run %s' $$; read x"),
                                            shell_screen("Stay", "exec sleep 600")});
    config.restart.delay = std::chrono::milliseconds(50);
    RunningAgent agent(std::move(config));
    TestClient watcher(agent.port());
    ASSERT_TRUE(watcher.log_in());
    watcher.send(build_screen_start(1));
    ASSERT_TRUE(watcher.watch_until(1, [](const TestClient& c) { return row_contains(c, 0, "run "); }));
    const std::string first = watcher.row_text(0);

    watcher.send(build_key(1, ENTER));
    EXPECT_TRUE(watcher.watch_until(1, [&](const TestClient& c) {
        return row_contains(c, 0, "run ") && c.row_text(0) != first && !row_contains(c, 1, "run ");
    })) << "rows: " << watcher.row_text(0) << " / " << watcher.row_text(1);

    TestClient newcomer(agent.port());
    auto list = newcomer.log_in();
    ASSERT_TRUE(list && list->type == SCREEN_LIST);
    const auto screens = screens_in(*list);
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].id, 1u);
    EXPECT_EQ(screens[0].name, "Shell");
}

// A command that fails at once is started again after ever longer pauses, not in a loop.
TEST(AgentScreens, AProgramThatFailsAtOnceIsStartedAfterGrowingPauses) {
    const std::string starts = testing::TempDir() + "restarts_" + std::to_string(::getpid());
    std::remove(starts.c_str());
    AgentConfig config = test_agent_config({shell_screen("Broken", "date +%s%N >> " + starts + "; exit 1")});
    config.restart.delay = std::chrono::milliseconds(100);
    RunningAgent agent(std::move(config));
    std::vector<long long> times;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS);
    while (times.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        times.clear();
        std::ifstream file(starts);
        for (long long t = 0; file >> t;) times.push_back(t);
    }
    std::remove(starts.c_str());
    ASSERT_GE(times.size(), 5u) << "the program was not started again";
    // Pauses of 100, 200, 400, 800 ms: each gap at least the pause, and the last twice the first.
    for (std::size_t i = 1; i < times.size(); ++i) {
        const long long gap_ms = (times[i] - times[i - 1]) / 1000000;
        EXPECT_GE(gap_ms, 100LL << (i - 1)) << "start " << i;
    }
    EXPECT_GT(times[4] - times[3], 2 * (times[1] - times[0]));
}

TEST(AgentScreens, ClientsWatchTheirOwnScreensAndActivatingMovesOnlyTheAsker) {
    RunningAgent agent({shell_screen("One", "printf ONE; exec sleep 600"),
                        shell_screen("Two", "printf TWO; exec sleep 600")});
    TestClient first(agent.port());
    TestClient second(agent.port());
    ASSERT_TRUE(first.log_in());
    ASSERT_TRUE(second.log_in());
    first.send(build_screen_start(1));
    second.send(build_screen_start(2));
    EXPECT_TRUE(first.watch_until(1, [](const TestClient& c) { return row_contains(c, 0, "ONE"); }));
    EXPECT_TRUE(second.watch_until(2, [](const TestClient& c) { return row_contains(c, 0, "TWO"); }));

    first.send(build_screen_activate(2));
    auto list = next_non_update(first, 1);
    ASSERT_TRUE(list && list->type == SCREEN_LIST);
    EXPECT_EQ(list->parameter, 2u);

    // Asked after the activation was served: the answer must be the image, with no list before.
    second.send(build_screen_start(2));
    auto reply = second.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, SCREEN_FULL);
}

TEST(AgentScreens, AClientThatNeverReadsStallsNobody) {
    RunningAgent agent({shell_screen("Busy", "i=0; while :; do i=$((i+1)); printf '\\r%d ' $i; done")});
    // Neither the client that never reads nor the one that floods may hold up a third.
    TestClient stuck(agent.port());
    ASSERT_TRUE(stuck.log_in());
    stuck.send(build_screen_start(1));  // and never reads again

    // A second one asks for image after image and reads none of them.
    TestClient flooder(agent.port());
    ASSERT_TRUE(flooder.log_in());
    std::vector<std::uint8_t> flood;
    for (int i = 0; i < 2000; ++i) {
        auto start = build_screen_start(1);
        flood.insert(flood.end(), start.begin(), start.end());
    }
    flooder.send(flood);

    TestClient watcher(agent.port());
    ASSERT_TRUE(watcher.log_in());
    watcher.send(build_screen_start(1));
    std::set<std::string> seen;
    EXPECT_TRUE(watcher.watch_until(1, [&](const TestClient& c) {
        seen.insert(c.row_text(0));
        return seen.size() >= 20;
    }));
}

// The screen cannot start (it names no program) and says so the moment it is tried, so the
// error the agent ends with shows whether a screen was tried before the failure.
TEST(AgentStart, APasswordOrListenerFailureStartsNoScreenProgram) {
    platform::Socket taken = platform::Socket::listen_tcp(platform::ipv4_loopback, 0, 1);
    ASSERT_TRUE(taken.valid());
    const std::uint16_t taken_port = taken.local_port();
    const struct {
        const char* name;
        std::string password;
        std::uint16_t port;
        std::string error;
    } cases[] = {
        {"the port is taken", PASSWORD, taken_port,
         "cannot listen on 127.0.0.1:" + std::to_string(taken_port) + ": " + std::strerror(EADDRINUSE)},
        {"the password is empty", "", 0, "the console password is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config = test_agent_config({ScreenDefinition{"Unstartable", {}}});
        config.password = c.password;
        config.listen_port = c.port;
        try {
            AgentServer server(std::move(config));
            ADD_FAILURE() << "the agent started";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace varnel::agent::test
