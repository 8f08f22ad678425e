// The program's home screen in tmux: varnel finds varnel-agent through the agent's SLP answers
// (an SLP configuration of the test's own names it), opens a session from the list, comes back
// to the list and leaves. Nothing is ever sent beyond the loopback interface: the configuration
// turns the multicast fallback off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"
#include "platform/posix/unique_fd.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "browser-secret";
constexpr auto BOUND = std::chrono::seconds(20);  // generous: CI runs on a loaded machine
constexpr const char* SCREEN_TEXT = "MIRRORED-SCREEN";

// How many times `text` lies in the memory of process `pid`, each readable mapping read whole
// through /proc/PID/mem; none when the memory cannot be read.
std::optional<int> copies_in_memory(pid_t pid, std::string_view text) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::ifstream maps(process + "/maps");
    const int memory = ::open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || memory < 0) return std::nullopt;
    int copies = 0;
    std::string line;
    std::string bytes;
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char access[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, access) != 3 || access[0] != 'r') continue;
        if (line.ends_with("[vvar]") || line.ends_with("[vsyscall]") || line.ends_with("[vvar_vclock]")) continue;
        bytes.resize(end - start);
        const ssize_t got = ::pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(start));
        if (got <= 0) continue;
        const std::string_view region(bytes.data(), static_cast<std::size_t>(got));
        for (auto at = region.find(text); at != std::string_view::npos; at = region.find(text, at + 1)) ++copies;
    }
    ::close(memory);
    return copies;
}

class BrowserEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        agent_.emplace(std::vector<std::string>{VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--slp",
                                                "127.0.0.1:0", "--name", "LabHost", "--screen",
                                                std::string("Main=printf ") + SCREEN_TEXT + "; exec cat"},
                       std::vector<std::pair<std::string, std::string>>{{"VARNEL_PASSWORD", PASSWORD}});
        port_ = agent_->port(BOUND);
        ASSERT_TRUE(port_) << "varnel-agent did not start";
        slp_port_ = agent_->port(BOUND, "answering SLP requests on 127.0.0.1:");
        ASSERT_TRUE(slp_port_) << "varnel-agent does not answer SLP requests";

        char folder_template[] = "varnel-browser-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(folder_template), nullptr);
        folder_ = std::filesystem::absolute(folder_template);
        std::ofstream(folder_ / "slp.conf") << "net.slp.DAAddresses = 127.0.0.1:" << *slp_port_
                                            << "\nvarnel.slp.multicastFallback = false\n";
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // varnel with the test's SLP configuration, so that no lookup can reach the system's.
    PaneOptions varnel_pane(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), VARNEL_BINARY);
        return {.command = arguments,
                .environment = {{"OpenSLPConfig", (folder_ / "slp.conf").string()}}};
    }

    static void log_in(TmuxSession& pane) {
        ASSERT_TRUE(pane.wait_for_text("Password:", BOUND)) << pane.screen_dump();
        pane.send_text(PASSWORD);
        pane.send_keys({"Enter"});
        // The agent speaks the original protocol: the user goes on in the clear, this once.
        ASSERT_TRUE(pane.wait_for_text("Continue in the clear?", BOUND)) << pane.screen_dump();
        pane.send_text("o");
        ASSERT_TRUE(pane.wait_for_text(SCREEN_TEXT, BOUND)) << pane.screen_dump();
        EXPECT_EQ(pane.screen_dump().find(PASSWORD), std::string::npos) << "the password is never shown";
    }

    std::optional<CompanionProcess> agent_;
    std::optional<int> port_;
    std::optional<int> slp_port_;
    std::filesystem::path folder_;
};

// A search that finds nothing says so and names the keys; F5 and Ctrl-R search again, here
// after the SLP configuration has been pointed at the agent and back away from it.
TEST_F(BrowserEndToEnd, AnEmptySearchSaysSoAndTheRefreshKeysSearchAgain) {
    const auto point_at = [&](int slp_port) {
        std::ofstream(folder_ / "slp.conf") << "net.slp.DAAddresses = 127.0.0.1:" << slp_port
                                            << "\nnet.slp.unicastTimeouts = 100,100\nvarnel.slp.multicastFallback = false\n";
    };
    int nobody = 0;
    {
        platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        nobody = ntohs(address.sin_port);  // nobody there once the probe closes
    }
    point_at(nobody);
    TmuxSession pane(varnel_pane({}));
    ASSERT_TRUE(pane.wait_for_text("No servers found", BOUND)) << pane.screen_dump();
    for (const char* line : {"Insert      type a host", "F5, Ctrl-R  search again", "Escape      leave"}) {
        EXPECT_TRUE(pane.wait_for_text(line)) << line << pane.screen_dump();
    }

    point_at(*slp_port_);
    pane.send_keys({"F5"});
    ASSERT_TRUE(pane.wait_for_text("LABHOST", BOUND)) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text("127.0.0.1:" + std::to_string(*port_))) << pane.screen_dump();
    EXPECT_FALSE(pane.wait_for_text("Exit Varnel?", std::chrono::milliseconds(0)));

    point_at(nobody);
    pane.send_keys({"C-r"});
    EXPECT_TRUE(pane.wait_for_text("No servers found", BOUND)) << pane.screen_dump();
}

TEST_F(BrowserEndToEnd, ListOpensASessionAndComesBackUntilTheUserLeaves) {
    TmuxSession pane(varnel_pane({}));
    ASSERT_TRUE(pane.wait_for_text("Available servers", BOUND)) << pane.screen_dump();
    ASSERT_TRUE(pane.wait_for_text("LABHOST", BOUND)) << pane.screen_dump();

    pane.send_keys({"Enter"});
    log_in(pane);

    pane.send_keys({"M-F2"});
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("Available servers", BOUND)) << pane.screen_dump();
    ASSERT_TRUE(pane.wait_for_text("LABHOST", BOUND)) << pane.screen_dump();

    pane.send_keys({"Escape"});
    ASSERT_TRUE(pane.wait_for_text("Exit Varnel?", BOUND)) << pane.screen_dump();
    pane.send_keys({"Enter"});  // Yes is chosen first
    ASSERT_TRUE(pane.wait_for_exit(BOUND)) << pane.screen_dump();
    EXPECT_EQ(pane.program_exit()->status, 0);
}

// After a login from the list, the session's own copy of the password is the only one in the
// process: the keys' bytes read from the terminal, decoded and passed on, leave none behind. The
// password and Enter come in one read, as from a paste or a password manager, so no later key
// overwrites what the reader held.
TEST_F(BrowserEndToEnd, OneCopyOfThePasswordIsLeftOnceTheSessionRuns) {
    TmuxSession pane(varnel_pane({}));
    ASSERT_TRUE(pane.wait_for_text("LABHOST", BOUND)) << pane.screen_dump();
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("Password:", BOUND)) << pane.screen_dump();
    pane.send_text(std::string(PASSWORD) + "\r");
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?", BOUND)) << pane.screen_dump();
    pane.send_text("o");  // the agent speaks the original protocol: the clear, this once
    ASSERT_TRUE(pane.wait_for_text(SCREEN_TEXT, BOUND)) << pane.screen_dump();
    std::optional<int> copies;
    pane.wait_for([&] { return (copies = copies_in_memory(pane.program_pid(), PASSWORD)) == 1; },
                  std::chrono::seconds(5));
    ASSERT_TRUE(copies) << "the process's memory could not be read";
    std::cout << "copies of the password in the process after login: " << *copies << "\n";
    EXPECT_EQ(*copies, 1);
}

TEST_F(BrowserEndToEnd, DecliningToLeaveSearchesAgain) {
    TmuxSession pane(varnel_pane({}));
    ASSERT_TRUE(pane.wait_for_text("LABHOST", BOUND)) << pane.screen_dump();
    pane.send_keys({"Escape"});
    ASSERT_TRUE(pane.wait_for_text("Exit Varnel?", BOUND)) << pane.screen_dump();
    pane.send_keys({"Down", "Enter"});
    ASSERT_TRUE(pane.wait_for_text("LABHOST", BOUND)) << pane.screen_dump();
    EXPECT_FALSE(pane.program_exit());
}

TEST_F(BrowserEndToEnd, HostAloneAsksForThePasswordAndConnects) {
    TmuxSession pane(varnel_pane({"127.0.0.1:" + std::to_string(*port_)}));
    log_in(pane);
    pane.send_keys({"M-F2"});
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_exit(BOUND)) << pane.screen_dump();
    EXPECT_EQ(pane.program_exit()->status, 0);
}

}  // namespace
}  // namespace varnel::e2e
