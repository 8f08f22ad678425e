// varnel against the real varnel-agent (and through varnel-relay) in tmux: the agent's screen
// as the client shows it, and the agent's and the relay's clean end on their stop signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/scratch_directory.h"
#include "harness/tmux_session.h"
#include "support/recording_replay.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "e2e-secret";
// Red on blue "RED", a space, box corner and line; the cursor left at row 3, column 6 (1-based).
constexpr const char* PATTERN =
    "printf '\\033[31;44mRED\\033[0m \\342\\224\\214\\342\\224\\200\\033[3;6HX'; exec sleep 600";

// Every companion program of these tests gets the console password from its environment.
class Companion : public CompanionProcess {
public:
    explicit Companion(std::vector<std::string> argv)
        : CompanionProcess(std::move(argv), {{"VARNEL_PASSWORD", PASSWORD}}) {}
    std::optional<int> port() { return CompanionProcess::port(DEFAULT_BOUND); }
    std::optional<int> stop_with(int signal) { return CompanionProcess::stop_with(signal, DEFAULT_BOUND); }
};

// The agents here speak the original protocol: the user goes on in the clear, this once.
void choose_the_clear_once(TmuxSession& pane) {
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?")) << pane.screen_dump();
    pane.send_text("o");
}

// The pattern as the client must paint it: glyphs, colours and the cursor.
void expect_pattern(TmuxSession& pane) {
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[2].find('X') != std::string::npos; }))
        << pane.screen_dump();
    const StyledScreen screen = pane.capture_styled();
    EXPECT_EQ(screen.text_at(0, 0, 6), "RED ┌─");
    EXPECT_EQ(screen.at(0, 0).foreground, RED);
    EXPECT_EQ(screen.at(0, 0).background, BLUE);
    EXPECT_EQ(screen.at(3, 0).background, BLACK);
    EXPECT_TRUE(pane.wait_for([&] { return pane.query("#{cursor_x},#{cursor_y}") == "6,2"; }))
        << pane.query("#{cursor_x},#{cursor_y}");
}

class AgentEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    }
};

TEST_F(AgentEndToEnd, TheClientShowsTheAgentsScreen) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto port = agent.port();
    ASSERT_TRUE(port);
    TmuxSession pane({.command = {VARNEL_BINARY, "127.0.0.1:" + std::to_string(*port), PASSWORD}});
    choose_the_clear_once(pane);
    expect_pattern(pane);
}

// --screen opens the session on the screen of that name rather than the active one; a name the
// agent does not have is said in the message box, and the session goes on on the active screen.
TEST_F(AgentEndToEnd, TheScreenAskedForIsTheOneShown) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN, "--screen", "Other=printf OTHER-SCREEN; exec sleep 600"});
    auto port = agent.port();
    ASSERT_TRUE(port);
    const std::string server = "127.0.0.1:" + std::to_string(*port);
    {
        TmuxSession pane({.command = {VARNEL_BINARY, "--screen", "Other", server, PASSWORD}});
        choose_the_clear_once(pane);
        EXPECT_TRUE(pane.wait_for_text("OTHER-SCREEN")) << pane.screen_dump();
    }
    TmuxSession pane({.command = {VARNEL_BINARY, "--screen=Nope", server, PASSWORD}});
    choose_the_clear_once(pane);
    ASSERT_TRUE(pane.wait_for_text("The server lists no screen named \"Nope\".")) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text("Showing the active screen"));
    pane.send_keys({"Enter"});
    expect_pattern(pane);
}

TEST_F(AgentEndToEnd, TheSameScreenThroughTheRelay) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto agent_port = agent.port();
    ASSERT_TRUE(agent_port);
    Companion relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow",
                     "127.0.0.1:" + std::to_string(*agent_port)});
    auto relay_port = relay.port();
    ASSERT_TRUE(relay_port);
    TmuxSession pane({.command = {VARNEL_BINARY, "-p", "127.0.0.1:" + std::to_string(*relay_port),
                                  "127.0.0.1:" + std::to_string(*agent_port), PASSWORD}});
    choose_the_clear_once(pane);
    expect_pattern(pane);
}

TEST_F(AgentEndToEnd, SigtermEndsTheAgentAndItsPrograms) {
    char directory_template[] = "varnel-agent-e2e-XXXXXX";
    const std::filesystem::path scratch =
        ::mkdtemp((std::filesystem::temp_directory_path() / directory_template).string().data());
    const auto pid_file = scratch / "pid";
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     "Sleeper=echo $$ > '" + pid_file.string() + "'; exec sleep 600"});
    ASSERT_TRUE(agent.port());
    pid_t program = 0;
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_BOUND;
    while (program == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream(pid_file) >> program;
        if (program == 0) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
        }
    }
    ASSERT_GT(program, 0);
    EXPECT_EQ(agent.stop_with(SIGTERM), 0);
    EXPECT_NE(::kill(program, 0), 0) << "the screen's program outlived the agent";
    std::filesystem::remove_all(scratch);
}

// SIGHUP too: a terminal closed under either program, or a service manager's reload, ends it in order.
TEST(CompanionSignals, EachStopSignalEndsTheAgentAndTheRelayInOrder) {
    const std::vector<std::string> programs[] = {
        {VARNEL_AGENT_BINARY, "--tls=off", "--listen=127.0.0.1:0", "--screen", "Sleeper=exec sleep 600"},
        {VARNEL_RELAY_BINARY, "--listen=127.0.0.1:0"},
    };
    for (const auto& argv : programs) {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(argv.front() + " " + std::to_string(signal));
            Companion program(argv);
            ASSERT_TRUE(program.port());
            EXPECT_EQ(program.stop_with(signal), 0);
        }
    }
}

// --- Long sessions: --record, the 80 x 24 terminal, --reconnect ------------------------------


// Killed by SIGTERM, the client leaves a whole recording whose replay is exactly the screen the
// pane showed last, cursor included.
TEST_F(AgentEndToEnd, ARecordingReplaysToTheLastScreenEvenAfterSigterm) {
    ScratchDirectory scratch;
    const std::string cast = scratch.file("session.cast");
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto port = agent.port();
    ASSERT_TRUE(port);
    TmuxSession pane({.command = {VARNEL_BINARY, "--record", cast,
                                  "127.0.0.1:" + std::to_string(*port), PASSWORD}});
    choose_the_clear_once(pane);
    expect_pattern(pane);
    const std::vector<std::string> seen = pane.capture();

    ASSERT_EQ(::kill(pane.program_pid(), SIGTERM), 0);
    ASSERT_TRUE(pane.wait_for_exit());

    auto recording = test::read_recording(cast);
    ASSERT_TRUE(recording) << "not a whole asciicast file";
    const test::JsonObject& header = recording->header.object();
    EXPECT_EQ(header.at("version").number(), 2);
    EXPECT_EQ(header.at("width").number(), 80);
    EXPECT_EQ(header.at("height").number(), 25);
    EXPECT_EQ(header.at("title").string(), "Varnel: 127.0.0.1:" + std::to_string(*port));
    std::ifstream whole(cast);
    std::string text((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "the password reached the recording";

    test::ReplayTerminal replay(80, 25);
    replay.play(*recording);
    for (int row = 0; row < 25; ++row) EXPECT_EQ(replay.row_text(row), seen[static_cast<std::size_t>(row)]) << "row " << row;
    EXPECT_EQ(replay.cursor_column(), 6);  // after the X, as the pane has it
    EXPECT_EQ(replay.cursor_row(), 2);
}

// A recording that cannot be written on (here the file-size limit a full disk would impose) ends
// at its first failed write; the session goes on, and at the end the program says why and exits
// with status 1, leaving a file that still plays.
TEST_F(AgentEndToEnd, ARecordingCutShortIsSaidAtTheEndWithStatusOne) {
    ScratchDirectory scratch;
    const std::string cast = scratch.file("session.cast");
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto port = agent.port();
    ASSERT_TRUE(port);
    // 512 bytes: the header fits, the first whole screen does not.
    TmuxSession pane({.command = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"",
                                  VARNEL_BINARY, "--record", cast, "127.0.0.1:" + std::to_string(*port),
                                  PASSWORD}});
    choose_the_clear_once(pane);
    expect_pattern(pane);
    pane.send_keys({"M-F2"});
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_exit()) << pane.screen_dump();
    EXPECT_EQ(pane.program_exit()->status, 1);
    EXPECT_TRUE(pane.wait_for_text("varnel: the recording to ")) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text("bytes written (is the disk full?)")) << pane.screen_dump();
    auto recording = test::read_recording(cast);
    ASSERT_TRUE(recording) << "not a whole asciicast file";
    EXPECT_TRUE(recording->events.empty());
}

// The common 80 x 24 terminal: the title says that the last row is hidden, and stops saying so
// once the terminal has grown. tmux ignores the request to grow, which is not sent to it.
TEST_F(AgentEndToEnd, ATerminalOneRowShortSaysSoInTheTitleUntilResized) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--name", "SRV", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto port = agent.port();
    ASSERT_TRUE(port);
    TmuxSession pane({.command = {VARNEL_BINARY, "127.0.0.1:" + std::to_string(*port), PASSWORD},
                      .rows = 24});
    choose_the_clear_once(pane);
    ASSERT_TRUE(pane.wait_for([&] { return pane.pane_title() == "SRV: Pattern (Active) - not private - 1 row hidden"; }))
        << pane.pane_title();
    pane.tmux({"resize-window", "-t", pane.query("#{window_id}"), "-y", "25"});
    EXPECT_TRUE(pane.wait_for([&] { return pane.pane_title() == "SRV: Pattern (Active) - not private"; }))
        << pane.pane_title();
}

// The link cut under a session through the relay (the relay killed), the relay back on its port:
// the same screen, picked by name, comes back. Prints the timeline.
TEST_F(AgentEndToEnd, WithReconnectTheScreenComesBackAfterTheLinkIsCut) {
    Companion agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN, "--screen",
                     "Second=printf SECOND; exec sleep 600"});
    auto agent_port = agent.port();
    ASSERT_TRUE(agent_port);
    const std::string agent_text = "127.0.0.1:" + std::to_string(*agent_port);
    auto relay = std::make_unique<Companion>(
        std::vector<std::string>{VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", agent_text});
    auto relay_port = relay->port();
    ASSERT_TRUE(relay_port);
    const std::string relay_text = "127.0.0.1:" + std::to_string(*relay_port);
    TmuxSession pane({.command = {VARNEL_BINARY, "--reconnect", "-p", relay_text, agent_text, PASSWORD}});
    choose_the_clear_once(pane);
    expect_pattern(pane);
    pane.send_keys({"M-F4"});  // the next screen, which the server does not call active
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[0] == "SECOND"; })) << pane.screen_dump();
    const std::string watching = pane.pane_title();

    using Clock = std::chrono::steady_clock;
    const auto cut = Clock::now();
    EXPECT_EQ(relay->stop_with(SIGTERM), 0);
    relay.reset();
    ASSERT_TRUE(pane.wait_for([&] { return pane.pane_title().find("link down") != std::string::npos; }))
        << pane.pane_title();
    const auto seen_down = Clock::now();
    EXPECT_EQ(pane.capture()[0], "SECOND") << "the last screen stays in view";
    EXPECT_TRUE(pane.wait_for_text("Link down: ")) << "a notice over the screen, for terminals without a title";

    relay = std::make_unique<Companion>(
        std::vector<std::string>{VARNEL_RELAY_BINARY, "--listen", relay_text, "--allow", agent_text});
    ASSERT_TRUE(relay->port());
    const auto relay_back = Clock::now();
    ASSERT_TRUE(pane.wait_for([&] { return pane.pane_title() == watching; })) << pane.pane_title();
    const auto screen_back = Clock::now();
    EXPECT_EQ(pane.capture()[0], "SECOND");
    EXPECT_TRUE(pane.wait_for([&] { return pane.capture()[12].empty(); })) << "the notice is painted over";
    EXPECT_FALSE(pane.program_exit());

    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "reconnect timeline: cut -> title shows link down " << ms(seen_down - cut)
              << " ms; relay back -> screen back " << ms(screen_back - relay_back)
              << " ms; cut -> screen back " << ms(screen_back - cut) << " ms\n";
}

}  // namespace
}  // namespace varnel::e2e
