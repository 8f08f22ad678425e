// Script mode's failures in words that name the server and the relay, and peers that are no
// console server: each run ends within its bound, says what answered, and ends with status 2.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/process_runner.h"
#include "harness/scratch_directory.h"
#include "harness/tmux_session.h"
#include "support/loopback_server.h"

namespace varnel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Runs varnel against addresses that refuse the connection and against peers that speak something
// else, and checks the status and the words on standard error. The fixture supplies the password
// and a config folder, and save_server writes a saved host into that folder before the run that
// names it. The first test compares the whole message, while the second looks for a part of it and
// also measures the time. Both go through tables, so a new kind of failure is a new row.
constexpr const char* PASSWORD = "errors-secret";

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

class ScriptErrors : public testing::Test {
protected:
    // The bound of 20 seconds is above the limits of 12 and 5 that the cases below set, so a run
    // that is merely slow is caught by the case's own limit.
    ProcessResult varnel(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {VARNEL_BINARY, "--allow-plain"});
        return run_process({.argv = arguments,
                            .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                {"XDG_CONFIG_HOME", scratch_.file("config")}},
                            .bound = std::chrono::seconds(20)});
    }

    // Writes the config anew on each call, so just the last saved server exists. The mode is set
    // explicitly so that it does not depend on the umask.
    void save_server(const std::string& name, int port) {
        std::filesystem::create_directories(scratch_.file("config/varnel"));
        const std::string path = scratch_.file("config/varnel/config");
        std::ofstream(path) << "Host " << name << "\n  HostName 127.0.0.1\n  Port " << port << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    ScratchDirectory scratch_;
};

TEST_F(ScriptErrors, MessagesNameTheServerAndTheRelay) {
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--screen", "Main=exec sleep 600"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    const auto port = agent.port(DEFAULT_BOUND);
    ASSERT_TRUE(port);
    // Port 1 on loopback: nobody listens there.
    save_server("alpha", 1);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // The complete standard error with its newline, compared for equality, so an extra warning
        // fails the case too.
        std::string said;
    };
    // A saved server is told by name with its address in brackets, a typed address once. In the
    // relay cases the refusal comes from the closed relay port, so the server behind it is never
    // contacted, and the SPX case needs no SPX server. The last case is the one that logs in to
    // the agent.
    const Case cases[] = {
        {{"--dump", endpoint(1)}, 2, "varnel: 127.0.0.1:1: Connection refused\n"},
        {{"--dump", "alpha"}, 2, "varnel: alpha (127.0.0.1:1): Connection refused\n"},
        {{"--dump", "-p", endpoint(1), endpoint(*port)}, 2,
         "varnel: relay 127.0.0.1:1 refused the connection (for " + endpoint(*port) + ")\n"},
        // Over SPX the relay is asked for the server's SPX port, and the message names the same one.
        {{"--dump", "--spx", "-p", endpoint(1), "127.0.0.1"}, 2,
         "varnel: relay 127.0.0.1:1 refused the connection (for 127.0.0.1 (127.0.0.1:16800))\n"},
        {{"--dump", "--screen", "Nope", endpoint(*port)}, 4, "varnel: " + endpoint(*port) + ": screen not found: Nope\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const ProcessResult result = varnel(c.arguments);
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.standard_error, c.said);
    }
}

// An ssh-like banner that keeps the connection open, a web server's answer and close, and a
// listener that never speaks: each is no console server, said so within the bound.
TEST_F(ScriptErrors, APeerThatIsNoConsoleServerEndsTheRunWithWhatItSent) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> greeting;
        // False leaves the connection open after the greeting, so varnel has to decide from the
        // bytes or the time and cannot wait for the end of input.
        bool closes;
        std::vector<std::string> options;
        // Time allowed for the whole run, program start included. The silent case has a time-out
        // of 2 and a limit of 5 seconds, which leaves 3 for everything else.
        std::chrono::seconds bound;
        // Unprintable bytes are shown in hex, so a carriage return and a line feed read \x0d\x0a
        // and cannot break the message into lines.
        const char* said;
    };
    const auto bytes = [](std::string_view text) { return test::text_bytes(text); };
    const Case cases[] = {
        {"an ssh banner", bytes("SSH-2.0-Banner_1.0\r\n"), false, {}, std::chrono::seconds(12),
         "is not a console server (it sent \"SSH-2.0-Banner_1.0\\x0d\\x0a\")"},
        {"a web server", bytes("HTTP/1.1 408 Request Timeout\r\n\r\n"), true, {}, std::chrono::seconds(12),
         "is not a console server (it sent \"HTTP/1.1 408 Request Timeout\\x0d\\x0a\\x0d\\x0a\")"},
        {"a silent listener", {}, false, {"--timeout", "2"}, std::chrono::seconds(5),
         "is not a console server (it did not answer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each case, with its greeting and close arranged before varnel starts,
        // so no case sees what another left.
        test::LoopbackServer peer;
        if (!c.greeting.empty()) peer.send_bytes(c.greeting);
        if (c.closes) peer.close();
        std::vector<std::string> arguments{"--dump"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(endpoint(peer.port()));
        const Clock::time_point start = Clock::now();
        const ProcessResult result = varnel(arguments);
        EXPECT_LT(Clock::now() - start, c.bound);
        EXPECT_EQ(result.exit_status, 2);
        // The address stands twice in the message: once as the prefix of the run and once as the
        // subject of the sentence that says what answered.
        EXPECT_NE(result.standard_error.find("varnel: " + endpoint(peer.port()) + ": Authorization failure: " +
                                             endpoint(peer.port()) + " " + c.said),
                  std::string::npos)
            << result.standard_error;
    }
}

}  // namespace
}  // namespace varnel::e2e
