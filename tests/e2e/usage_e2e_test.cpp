// The command line's usage text and the refusal to start without a terminal, on the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness/process_runner.h"
#include "harness/tmux_session.h"

namespace varnel::e2e {
namespace {

const std::vector<std::string> USAGE_ROWS = {
    "varnel [opts] [host[:port]] [password]",
    "opts:",
    "",
    "    -?",
    "OR  --help    Show this usage",
    "    -p host   Connect via Proxy host",
    "    --spx     Proxy connects with SPX",
    "    --sync    Start in screen sync mode (toggle with Alt-F6)",
    "",
    "Press any key to exit..",
};

std::string usage_text() {
    std::string text;
    for (const auto& row : USAGE_ROWS) text += row + "\n";
    return text;
}

const std::vector<std::pair<std::string, std::string>> PROGRAM_ENVIRONMENT = {{"LC_ALL", "C.UTF-8"}};

std::vector<std::string> varnel_with(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{VARNEL_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::vector<std::string> first_rows(const std::vector<std::string>& rows, std::size_t count) {
    return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(count, rows.size()))};
}

class UsageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed; end-to-end tests need it";
    }
};

// On a terminal the usage text stands alone (no option parser message before it), the program
// waits for one key without echoing it, then ends with status 1 leaving the terminal as it was.
TEST_F(UsageTest, UsageTextWaitsForOneKeyThenExitsWithOne) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string key;
    };
    const Case cases[] = {
        {"--help", {"--help"}, "q"},
        {"-?", {"-?"}, "Space"},
        {"a word containing HELP in any case", {"--HeLpMe"}, "Enter"},
        {"an unknown option", {"-x"}, "q"},
        {"an unknown option before a host", {"-x", "host"}, "Escape"},
        {"-p without its value", {"-p"}, "Up"},
    };
    for (const auto& c : cases) {
        TmuxSession session({.command = varnel_with(c.arguments),
                             .environment = PROGRAM_ENVIRONMENT,
                             .unset_environment = {"POSIXLY_CORRECT"}});
        ASSERT_TRUE(session.wait_for([&] { return first_rows(session.capture(), USAGE_ROWS.size()) == USAGE_ROWS; }))
            << c.name << "\n" << session.screen_dump();
        EXPECT_FALSE(session.program_exit().has_value()) << c.name << ": ended without a key";

        session.send_keys({c.key});
        ASSERT_TRUE(session.wait_for_exit()) << c.name << "\n" << session.screen_dump();
        auto exit = session.program_exit();
        EXPECT_EQ(exit->status, 1) << c.name;
        EXPECT_EQ(exit->terminal_after, exit->terminal_before) << c.name << ": terminal settings not given back";
        EXPECT_EQ(exit->pending_input_bytes, 0) << c.name << ": part of the key was left for the shell";
        auto rows = session.capture();
        EXPECT_EQ(first_rows(rows, USAGE_ROWS.size()), USAGE_ROWS) << c.name;
        EXPECT_EQ(rows[USAGE_ROWS.size()], "") << c.name << ": the key was echoed\n" << session.screen_dump();
    }
}

// Without a terminal there is no key to wait for and nothing to draw on: the program says so on
// standard error and ends with status 1 at once, instead of drawing into a pipe or hanging.
TEST(NoTerminalTest, RefusesToRunAndNeverWaits) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool usage;  // the usage text, else one line about the missing terminal
    };
    const Case cases[] = {
        {"host and password", {"host", "pw"}, false},
        {"host only", {"host"}, false},
        {"no arguments", {}, false},
        {"--help prints the usage without waiting", {"--help"}, true},
    };
    for (const auto& c : cases) {
        ProcessResult result = run_process({.argv = varnel_with(c.arguments),
                                            .set_environment = PROGRAM_ENVIRONMENT,
                                            .unset_environment = {"POSIXLY_CORRECT"}});
        ASSERT_FALSE(result.timed_out) << c.name << ": still running at the bound";
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.standard_output, "") << c.name;
        if (c.usage) {
            EXPECT_EQ(result.standard_error, usage_text()) << c.name;
        } else {
            EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1)
                << c.name << ": " << result.standard_error;
            EXPECT_NE(result.standard_error.find("terminal"), std::string::npos) << c.name << ": " << result.standard_error;
        }
    }
}

// A terminal on input but not on output still is no place to draw.
TEST_F(UsageTest, OutputRedirectedAwayFromTheTerminalIsRefused) {
    TmuxSession session({.command = {"/bin/sh", "-c", "exec \"$0\" host pw >/dev/null", VARNEL_BINARY},
                         .environment = PROGRAM_ENVIRONMENT});
    ASSERT_TRUE(session.wait_for_exit()) << session.screen_dump();
    auto exit = session.program_exit();
    EXPECT_EQ(exit->status, 1);
    EXPECT_EQ(exit->terminal_after, exit->terminal_before);
    EXPECT_NE(session.capture()[0].find("terminal"), std::string::npos) << session.screen_dump();
    EXPECT_FALSE(session.alternate_screen_on());
}

}  // namespace
}  // namespace varnel::e2e
