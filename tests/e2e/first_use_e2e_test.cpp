// What a first-time user meets on an ordinary terminal: a terminal a row short, the status line
// below the screen, and a connection that can be waited out or cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "first-use-secret";
constexpr auto BOUND = std::chrono::seconds(20);

class Agent : public CompanionProcess {
public:
    Agent()
        : CompanionProcess({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--name",
                            "FirstUse", "--screen", "Shell=PS1='$ ' exec sh"},
                           {{"VARNEL_PASSWORD", PASSWORD}}) {}
    std::string address() {
        const std::optional<int> listening = port(BOUND);
        return listening ? "127.0.0.1:" + std::to_string(*listening) : std::string();
    }
};

class FirstUse : public testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        address_ = agent_.address();
        ASSERT_FALSE(address_.empty()) << agent_.output();
    }

    // The client in a pane of this size, logged in to the shell and showing its prompt.
    TmuxSession& start_session(int rows) {
        pane_.emplace(PaneOptions{.command = {VARNEL_BINARY, address_, PASSWORD}, .rows = rows});
        EXPECT_TRUE(pane_->wait_for([&] { return pane_->capture()[0].starts_with("$"); }, BOUND))
            << pane_->screen_dump();
        return *pane_;
    }

    bool cursor_at(int column, int row) {
        const std::string want = std::to_string(column) + "," + std::to_string(row);
        return pane_->wait_for([&] { return pane_->query("#{cursor_x},#{cursor_y}") == want; }, BOUND);
    }

    Agent agent_;
    std::string address_;
    std::optional<TmuxSession> pane_;
};

// The prompt after `seq 50` sits on the grid's last row, which a 24-row terminal lacks: the view
// moves down one row to show it, and back up when the prompt returns to the top.
TEST_F(FirstUse, AShortTerminalFollowsThePromptOntoTheLastRowAndBack) {
    TmuxSession& pane = start_session(24);
    pane.send_text("seq 50\r");
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[23] == "$"; }, BOUND)) << pane.screen_dump();
    EXPECT_EQ(pane.capture()[22], "50");  // the grid's row 23, one row up
    EXPECT_TRUE(cursor_at(2, 23)) << pane.query("#{cursor_x},#{cursor_y}");
    EXPECT_NE(pane.pane_title().find("1 row hidden"), std::string::npos) << pane.pane_title();

    pane.send_text("clear\r");
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[0] == "$"; }, BOUND)) << pane.screen_dump();
    EXPECT_TRUE(cursor_at(2, 0)) << pane.query("#{cursor_x},#{cursor_y}");
}

// On a terminal of ten rows, following the prompt to the bottom would leave the exit dialog
// (grid rows 6 to 11) out of view; it is shown whole instead, and the prompt again once it closes.
TEST_F(FirstUse, APopupOnAShortTerminalIsShownWholeAndTheViewReturnsAfter) {
    TmuxSession& pane = start_session(10);
    pane.send_text("seq 50\r");
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[9] == "$"; }, BOUND)) << pane.screen_dump();
    pane.send_keys({"KP/"});
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[1].find("Exit Varnel?") != std::string::npos; }, BOUND))
        << pane.screen_dump();
    EXPECT_NE(pane.capture()[0].find("╔"), std::string::npos) << pane.screen_dump();
    EXPECT_NE(pane.capture()[5].find("╚"), std::string::npos) << pane.screen_dump();
    EXPECT_FALSE(pane.cursor_visible() && pane.query("#{cursor_y}") == "9");

    pane.send_keys({"Escape"});
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[9] == "$"; }, BOUND)) << pane.screen_dump();
    EXPECT_TRUE(cursor_at(2, 9)) << pane.query("#{cursor_x},#{cursor_y}");
}

TEST_F(FirstUse, TheStatusLineShowsTheTitleWhereThereIsARowForIt) {
    TmuxSession& tall = start_session(26);
    ASSERT_TRUE(tall.wait_for([&] { return tall.capture()[25].find("FirstUse: Shell") != std::string::npos; }, BOUND))
        << tall.screen_dump();
    EXPECT_EQ(tall.capture()[25], " " + tall.pane_title());
    const StyledScreen styled = tall.capture_styled();
    EXPECT_EQ(styled.at(0, 25).background, WHITE);
    EXPECT_EQ(styled.at(1, 25).foreground, BLUE);

    // Nothing below the grid at 25 rows: its last row is the shell's own.
    TmuxSession& exact = start_session(25);
    exact.send_text("seq 50\r");
    ASSERT_TRUE(exact.wait_for([&] { return exact.capture()[24] == "$"; }, BOUND)) << exact.screen_dump();
    EXPECT_EQ(exact.capture()[23], "50");
}

}  // namespace
}  // namespace varnel::e2e
