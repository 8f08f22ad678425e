// What a first-time user meets on an ordinary terminal: a terminal a row short, the status line
// below the screen, and a connection that can be waited out or cancelled.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/posix/unique_fd.h"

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

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Binds `listener` to a free port on loopback and listens with `backlog`: the port, or 0.
int listen_on_loopback(int listener, int backlog) {
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A port on loopback where a connect is never answered: a listener that accepts nothing, with
// its queue filled, so the system drops every further handshake unanswered.
class SilentHost {
public:
    SilentHost() : listener_(::socket(AF_INET, SOCK_STREAM, 0)), port_(listen_on_loopback(listener_.get(), 0)) {
        if (port_ == 0) return;
        sockaddr_in address = loopback_address(port_);
        // Fill the queue until a connect stays unanswered.
        for (int tries = 0; tries < 16; ++tries) {
            platform::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd done{filler.get(), POLLOUT, 0};
            const bool answered = ::poll(&done, 1, 200) == 1;
            fillers_.push_back(std::move(filler));
            if (!answered) {
                silent_ = true;
                return;
            }
        }
    }
    bool silent() const { return silent_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    platform::UniqueFd listener_;
    int port_ = 0;
    std::vector<platform::UniqueFd> fillers_;
    bool silent_ = false;
};

// A loopback port with nothing listening on it.
int closed_port() {
    platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);  // free again once the probe closes
}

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
        // The agent speaks the original protocol: the user goes on in the clear, this once.
        EXPECT_TRUE(pane_->wait_for_text("Continue in the clear?", BOUND)) << pane_->screen_dump();
        pane_->send_text("o");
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

// A host that never answers: the client says what it is doing, and Escape gives up at once,
// ending the program quietly (no message box to acknowledge).
TEST(Connecting, EscapeCancelsAConnectionToASilentHost) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    SilentHost host;
    ASSERT_TRUE(host.silent()) << "the system answered every connect";
    TmuxSession pane({.command = {VARNEL_BINARY, host.address(), PASSWORD}});
    ASSERT_TRUE(pane.wait_for_text("Connecting to " + host.address() + "...", BOUND)) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text("Escape cancels")) << pane.screen_dump();
    pane.send_keys({"Escape"});
    ASSERT_TRUE(pane.wait_for_exit(std::chrono::seconds(5))) << pane.screen_dump();
    EXPECT_EQ(pane.program_exit()->status, 0);
}

// A listener that takes connections and never says a word: a server, or a relay, that hangs.
class MuteListener {
public:
    MuteListener() : listener_(::socket(AF_INET, SOCK_STREAM, 0)), port_(listen_on_loopback(listener_.get(), 4)) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // True once a connection waits to be accepted, within the bound.
    bool connected() {
        pollfd watched{listener_.get(), POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(BOUND).count())) == 1;
    }

private:
    platform::UniqueFd listener_;
    int port_ = 0;
};

// Connected, but nobody answers: Escape still gives up, long before the wait for a reply would.
TEST(Connecting, EscapeCancelsWhileTheServerOrTheRelayHasNotAnswered) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "a mute relay" : "a mute server");
        MuteListener mute;
        std::vector<std::string> command{VARNEL_BINARY};
        if (relay) command.insert(command.end(), {"-p", mute.address(), "127.0.0.1:2034"});
        if (!relay) command.push_back(mute.address());
        command.push_back(PASSWORD);
        TmuxSession pane({.command = command});
        ASSERT_TRUE(mute.connected()) << pane.screen_dump();
        EXPECT_TRUE(pane.wait_for_text("Escape cancels")) << pane.screen_dump();
        const auto pressed = std::chrono::steady_clock::now();
        pane.send_keys({"Escape"});
        ASSERT_TRUE(pane.wait_for_exit(std::chrono::seconds(10))) << pane.screen_dump();
        EXPECT_EQ(pane.program_exit()->status, 0);
        // The reply's own time limit is 30 s: this was the key, not the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(10));
    }
}

// Each failure to connect keeps the system's text and code and says in words what happened.
TEST(Connecting, FailuresSayWhatHappenedInWords) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    SilentHost silent;
    ASSERT_TRUE(silent.silent());
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port());

    Agent agent;
    const std::string agent_address = agent.address();
    ASSERT_FALSE(agent_address.empty());
    // A relay that may reach only the agent: any other target is refused.
    CompanionProcess relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", agent_address}, {});
    const std::optional<int> relay_port = relay.port(BOUND);
    ASSERT_TRUE(relay_port);
    const std::string relay_address = "127.0.0.1:" + std::to_string(*relay_port);

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"a silent host past the time limit", {"--connect-timeout", "1", silent.address(), PASSWORD},
         "Error connecting (10060): connection timed out"},
        {"nothing listening", {closed, PASSWORD}, "Connection refused"},
        {"the relay down", {"-p", closed, agent_address, PASSWORD}, "Connection refused (relay " + closed + ")"},
        {"the relay silent past the time limit", {"--connect-timeout", "1", "-p", silent.address(), agent_address, PASSWORD},
         "Error connecting (10060): connection timed out (relay)"},
        {"the relay refuses the target", {"-p", relay_address, "127.0.0.1:9", PASSWORD},
         "Proxy could not connect to 127.0.0.1:9 (see the relay's log)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> command{VARNEL_BINARY};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        TmuxSession pane({.command = command});
        ASSERT_TRUE(pane.wait_for_text("Press Enter to continue...", BOUND)) << pane.screen_dump();
        EXPECT_NE(pane.capture()[11].find(" " + c.expected + " "), std::string::npos) << pane.screen_dump();
        pane.send_keys({"Enter"});
        EXPECT_TRUE(pane.wait_for_exit()) << pane.screen_dump();
    }
}

}  // namespace
}  // namespace varnel::e2e
