// varnel against the real varnel-agent (and through varnel-relay) in tmux: the agent's screen
// as the client shows it, and the agent's clean end on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"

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
    Companion agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto port = agent.port();
    ASSERT_TRUE(port);
    TmuxSession pane({.command = {VARNEL_BINARY, "127.0.0.1:" + std::to_string(*port), PASSWORD}});
    expect_pattern(pane);
}

TEST_F(AgentEndToEnd, TheSameScreenThroughTheRelay) {
    Companion agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--screen",
                     std::string("Pattern=") + PATTERN});
    auto agent_port = agent.port();
    ASSERT_TRUE(agent_port);
    Companion relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow",
                     "127.0.0.1:" + std::to_string(*agent_port)});
    auto relay_port = relay.port();
    ASSERT_TRUE(relay_port);
    TmuxSession pane({.command = {VARNEL_BINARY, "-p", "127.0.0.1:" + std::to_string(*relay_port),
                                  "127.0.0.1:" + std::to_string(*agent_port), PASSWORD}});
    expect_pattern(pane);
}

TEST_F(AgentEndToEnd, SigtermEndsTheAgentAndItsPrograms) {
    char directory_template[] = "varnel-agent-e2e-XXXXXX";
    const std::filesystem::path scratch =
        ::mkdtemp((std::filesystem::temp_directory_path() / directory_template).string().data());
    const auto pid_file = scratch / "pid";
    Companion agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--screen",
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

}  // namespace
}  // namespace varnel::e2e
