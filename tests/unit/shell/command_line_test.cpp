// The command line: every option form, word rule and positional rule, as a table.
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"

namespace varnel::shell {
namespace {

// One row of the table. The members that few rows need come last and have defaults, so most rows
// can leave them out.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program name
    bool show_usage;
    std::string relay_text;
    int spx_flag;
    int sync_flag;
    std::vector<std::string> positional;  // the password is not among them
    // No password and an empty password are different results: nullopt is the first, "" the
    // second.
    std::optional<std::string> password = std::nullopt;
    bool posixly_correct = false;
    bool show_version = false;
};

// getopt permutes and writes into argv, so each case gets a fresh mutable copy.
struct MutableArgv {
    // The order of the steps matters. The pointers are taken only when storage is complete,
    // because a later insertion could move the strings and leave the earlier pointers dangling.
    explicit MutableArgv(const std::vector<std::string>& arguments) {
        // Element 0 is the program name, which getopt skips. Without it the first real argument
        // would be lost.
        storage.push_back("varnel");
        storage.insert(storage.end(), arguments.begin(), arguments.end());
        for (auto& text : storage) pointers.push_back(text.data());
        // By the C convention argv[argc] is a null pointer.
        pointers.push_back(nullptr);
    }
    // Counts the strings and not the pointers, so the closing null is left out.
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
    // Owns the text that pointers refers to. A copy of this struct would still point into the
    // original's strings, so each test keeps its object as a local.
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// These two lie on either side of the limit: 127 characters are accepted, 128 are refused. They
// are defined before CASES because the table copies them while it is initialised.
const std::string LONG_RELAY(127, 'r');
const std::string TOO_LONG_RELAY(128, 'r');

// The second positional word is the password and is left out of the positional list: "a", "b", "c"
// gives {"a", "c"} with password "b". Options read before a HELP word keep their effect, so --sync
// --help --spx leaves sync at 1 and spx at 0. With POSIXLY_CORRECT set, parsing ends at "host", so
// "-p" itself becomes the password and "relay" a positional.
const CommandLineCase CASES[] = {
    {"no arguments open the browser", {}, false, "", 0, 0, {}},
    {"--help asks for the usage text", {"--help"}, true, "", 0, 0, {}},
    {"--HELP asks for the usage text", {"--HELP"}, true, "", 0, 0, {}},
    {"--helpme contains HELP", {"--helpme"}, true, "", 0, 0, {}},
    {"-? asks for the usage text", {"-?"}, true, "", 0, 0, {}},
    {"an unknown letter asks for the usage text", {"-x", "host"}, true, "", 0, 0, {}},
    {"-p without a value asks for the usage text", {"host", "-p"}, true, "", 0, 0, {}},
    {"--spx and --sync set both flags", {"--spx", "--sync"}, false, "", 1, 1, {}},
    {"--SpX is matched without case", {"--SpX"}, false, "", 1, 0, {}},
    {"--nosync only has to contain SYNC", {"--nosync"}, false, "", 0, 1, {}},
    {"--spxsync sets both", {"--spxsync"}, false, "", 1, 1, {}},
    {"--foo is accepted and ignored", {"--foo", "h"}, false, "", 0, 0, {"h"}},
    {"a HELP word stops before later options", {"--sync", "--help", "--spx"}, true, "", 0, 1, {}},
    {"-s is accepted and ignored", {"-s", "host"}, false, "", 0, 0, {"host"}},
    {"options after positionals still count", {"host", "-p", "relay:99", "pw"}, false, "relay:99", 0, 0, {"host"}, "pw"},
    {"-p value may be attached", {"-prelay", "h"}, false, "relay", 0, 0, {"h"}},
    {"-p given twice keeps the last", {"-p", "one", "-p", "two"}, false, "two", 0, 0, {}},
    {"everything after -- is positional", {"--", "-x"}, false, "", 0, 0, {"-x"}},
    {"a third positional is kept but unused", {"a", "b", "c"}, false, "", 0, 0, {"a", "c"}, "b"},
    {"an empty password is a password", {"host", ""}, false, "", 0, 0, {"host"}, ""},
    {"a 127-character relay fits", {"-p", LONG_RELAY}, false, LONG_RELAY, 0, 0, {}},
    {"a 128-character relay is refused, not cut", {"-p", TOO_LONG_RELAY}, true, "", 0, 0, {}},
    {"POSIXLY_CORRECT stops at the first positional", {"host", "-p", "relay"}, false, "", 0, 0,
     {"host", "relay"}, "-p", true},
    {"--version asks for the version", {"--version", "host"}, false, "", 0, 0, {}, std::nullopt, false, true},
    {"--VERSION is matched without case", {"--VERSION"}, false, "", 0, 0, {}, std::nullopt, false, true},
    {"--version stops before a later bad option", {"--version", "-x"}, false, "", 0, 0, {}, std::nullopt, false, true},
    {"a bad option before --version wins", {"-x", "--version"}, true, "", 0, 0, {}},
    {"--versions is only a word that is ignored", {"--versions", "h"}, false, "", 0, 0, {"h"}},
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, GivesSettingsAndPositionals) {
    const CommandLineCase& c = GetParam();
    // getopt looks at this variable when it starts a scan, so it has to be set before the parse.
    if (c.posixly_correct) test::set_environment("POSIXLY_CORRECT", "1");
    MutableArgv argv(c.arguments);
    Settings parsed;
    // A row without --spx expects 0, so a 7 that survives shows that the parse did not reset the
    // flag.
    parsed.spx_flag = 7;  // stale values must be reset by the parse
    CommandLine result = parse_command_line(argv.argc(), argv.argv(), parsed);
    // Done for each case and before the checks, so that the setting cannot leak into the next row,
    // where options after a positional must count again.
    test::unset_environment("POSIXLY_CORRECT");

    EXPECT_EQ(result.show_usage, c.show_usage);
    EXPECT_EQ(result.show_version, c.show_version);
    // The settings are compared in the usage and version cases too; those rows state what had been
    // read up to the stop.
    EXPECT_EQ(std::string(parsed.relay_text), c.relay_text);
    EXPECT_EQ(parsed.spx_flag, c.spx_flag);
    EXPECT_EQ(parsed.sync_flag, c.sync_flag);
    // When the usage text or the version is asked for, the rows leave the positionals empty
    // without claiming anything about them, so they are not compared.
    if (!c.show_usage && !c.show_version) {
        EXPECT_EQ(result.positional, c.positional);
        // The stored password is turned into an optional string, which keeps "none" distinct from
        // "empty" and lets a failure print both sides.
        EXPECT_EQ(result.password ? std::optional<std::string>(result.password->view()) : std::nullopt,
                  c.password);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. "--spxsync sets both" becomes
                             // "__spxsync_sets_both". Two rows whose names differ only in
                             // punctuation would collide.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // isalnum is undefined for negative values, and a plain char may
                                 // be negative, hence the cast.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The words of the long-session options: --reconnect as the older words are matched (anywhere
// in the word, any case); --record whole, with its file from the next argument or after '='.
TEST(CommandLine, ReconnectAndRecordWords) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool show_usage;
        int reconnect_flag;
        std::string record_path;
        std::vector<std::string> positional;
        const char* password;  // null: none
    };
    // The last row marks the difference between the two ways of matching: --recording is not taken
    // as --record, so it does not swallow "h" as a file name. The rows that ask for the usage text
    // leave their other fields at placeholder values.
    const Case cases[] = {
        {"--reconnect sets the flag", {"--reconnect", "h", "pw"}, false, 1, "", {"h"}, "pw"},
        {"--RECONNECT without case", {"h", "--RECONNECT"}, false, 1, "", {"h"}, nullptr},
        {"--record takes the next argument", {"--record", "Cast.JSON", "h", "pw"}, false, 0, "Cast.JSON", {"h"}, "pw"},
        {"--record=FILE keeps the name's case", {"--Record=Cast.JSON", "h"}, false, 0, "Cast.JSON", {"h"}, nullptr},
        {"--record after the positionals", {"h", "pw", "--record", "f", "--reconnect"}, false, 1, "f", {"h"}, "pw"},
        {"--record without a file asks for the usage text", {"h", "--record"}, true, 0, "", {}, nullptr},
        {"--record= with an empty name asks for the usage text", {"--record=", "h"}, true, 0, "", {}, nullptr},
        {"--recording is not --record", {"--recording", "h"}, false, 0, "", {"h"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutableArgv argv(c.arguments);
        Settings parsed;
        // Neither this value nor the path below is expected by any row, so a field that the parse
        // leaves alone is noticed.
        parsed.reconnect_flag = 7;
        parsed.record_path = "stale";
        CommandLine result = parse_command_line(argv.argc(), argv.argv(), parsed);
        EXPECT_EQ(result.show_usage, c.show_usage);
        // After a usage request the loop moves on, since the remaining fields of such a row mean
        // nothing.
        if (c.show_usage) continue;
        EXPECT_EQ(parsed.reconnect_flag, c.reconnect_flag);
        EXPECT_EQ(parsed.record_path, c.record_path);
        EXPECT_EQ(result.positional, c.positional);
        if (c.password) {
            // This has to be an ASSERT: with an index of -1 the next line would read in front of
            // the array.
            ASSERT_GE(result.password_index, 0);
            // The index is looked up in the same array that was passed to the parser, because
            // getopt may have reordered it.
            EXPECT_STREQ(argv.argv()[result.password_index], c.password);
        } else {
            // -1 is the value for "no password given"; 0 would be the program name.
            EXPECT_EQ(result.password_index, -1);
        }
    }
}

// --connect-timeout takes whole seconds; a value that is not one is a mistake, not a zero that
// would give up at once.
TEST(CommandLine, ConnectTimeoutTakesWholeSeconds) {
    struct Case {
        std::vector<std::string> arguments;
        bool show_usage;
        int seconds;
    };
    // The first row fixes the default of 15 seconds. The accepted range ends at 86400, one day,
    // and 86401 is refused; 0, a negative number, a trailing unit, an empty value and a missing
    // value are refused too. The 0 in the refused rows is never compared.
    const Case cases[] = {
        {{"h", "pw"}, false, 15},
        {{"--connect-timeout", "3", "h", "pw"}, false, 3},
        {{"--Connect-Timeout=120", "h"}, false, 120},
        {{"h", "pw", "--connect-timeout", "86400"}, false, 86400},
        {{"--connect-timeout", "0", "h"}, true, 0},
        {{"--connect-timeout", "-5", "h"}, true, 0},
        {{"--connect-timeout", "5s", "h"}, true, 0},
        {{"--connect-timeout", "86401", "h"}, true, 0},
        {{"--connect-timeout=", "h"}, true, 0},
        {{"h", "--connect-timeout"}, true, 0},
    };
    for (const Case& c : cases) {
        // These rows have no name, so the argument list itself identifies the failing one.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        MutableArgv argv(c.arguments);
        Settings parsed;
        CommandLine result = parse_command_line(argv.argc(), argv.argv(), parsed);
        EXPECT_EQ(result.show_usage, c.show_usage);
        // A refused value makes no promise about what the setting holds afterwards.
        if (!c.show_usage) {
            EXPECT_EQ(parsed.connect_timeout_seconds, c.seconds);
        }
    }
}

// --screen names the first screen to watch; it takes its value like the other valued words and
// leaves the positional arguments alone.
TEST(CommandLine, ScreenTakesTheNameOfTheFirstScreen) {
    struct Case {
        std::vector<std::string> arguments;
        bool show_usage;
        std::string screen;
        std::vector<std::string> positional;
    };
    // The value keeps its blank and its case, while the option word matches in any case. The
    // positionals are listed to show that the value is not mistaken for the host, which would push
    // "h" into the place of the password.
    const Case cases[] = {
        {{"h", "pw"}, false, "", {"h"}},
        {{"--screen", "System Console", "h", "pw"}, false, "System Console", {"h"}},
        {{"h", "pw", "--SCREEN=LOGGER"}, false, "LOGGER", {"h"}},
        {{"--screen=", "h"}, true, "", {}},
        {{"h", "--screen"}, true, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        MutableArgv argv(c.arguments);
        Settings parsed;
        parsed.screen_name = "stale";  // reset by the parse
        CommandLine result = parse_command_line(argv.argc(), argv.argv(), parsed);
        EXPECT_EQ(result.show_usage, c.show_usage);
        if (c.show_usage) continue;
        EXPECT_EQ(parsed.screen_name, c.screen);
        EXPECT_EQ(result.positional, c.positional);
        // A word that the parser does not know would be listed here, so an empty list shows that
        // --screen was recognised in both spellings.
        EXPECT_TRUE(result.ignored_words.empty());
    }
}

// --tls takes the one mode there is; the words that change nothing are kept, as typed, to be
// named before anything is sent.
TEST(CommandLine, TlsRequireAndTheWordsThatChangeNothing) {
    struct Case {
        std::vector<std::string> arguments;
        bool show_usage;
        bool require_tls;
        std::vector<std::string> ignored;
    };
    // "required" is accepted like "require", but "on" is refused. --require-tls is not an option:
    // it leaves require_tls false and is reported as ignored, in the order and case typed. In the
    // last row only --versions is ignored, as --nosync and --reconnecting still match by the word
    // they contain.
    const Case cases[] = {
        {{"h", "pw"}, false, false, {}},
        {{"--tls", "require", "h", "pw"}, false, true, {}},
        {{"--TLS=Require", "h"}, false, true, {}},
        {{"h", "--tls=required"}, false, true, {}},
        {{"--tls", "on", "h"}, true, false, {}},
        {{"h", "--tls"}, true, false, {}},
        {{"--tls=", "h"}, true, false, {}},
        {{"--require-tls", "--Allow-Plain", "h", "pw"}, false, false, {"--require-tls", "--Allow-Plain"}},
        {{"--versions", "--nosync", "--reconnecting", "--tls-ca", "ca.pem", "--record=f", "h"}, false, false,
         {"--versions"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        MutableArgv argv(c.arguments);
        Settings parsed;
        // Starts at true because most rows expect false; a default of false would hide a missing
        // reset.
        parsed.require_tls = true;  // stale values must be reset by the parse
        CommandLine result = parse_command_line(argv.argc(), argv.argv(), parsed);
        EXPECT_EQ(result.show_usage, c.show_usage);
        if (c.show_usage) continue;
        EXPECT_EQ(parsed.require_tls, c.require_tls);
        EXPECT_EQ(result.ignored_words, c.ignored);
    }
}

TEST(CommandLine, PasswordIndexPointsAtThePasswordAfterPermutation) {
    MutableArgv argv({"-p", "relay", "host", "secret"});
    Settings parsed;
    CommandLine result = parse_command_line(argv.argc(), argv.argv(), parsed);
    // Stops the test before a negative index could be used on the array.
    ASSERT_GE(result.password_index, 0);
    EXPECT_STREQ(argv.argv()[result.password_index], "secret");
}

TEST(CommandLine, UsageTextIsTheNineLines) {
    // The capture has to end before the comparison, since stderr is redirected until
    // GetCapturedStderr is called.
    testing::internal::CaptureStderr();
    write_usage_text();
    std::string text = testing::internal::GetCapturedStderr();
    // Compares the whole text byte for byte, blank lines and final line break included, so any
    // change to the wording has to be made here as well.
    EXPECT_EQ(text,
              "varnel [opts] [host[:port]] [password]\n"
              "opts:\n"
              "\n"
              "    -?\n"
              "OR  --help    Show this usage\n"
              "    -p host   Connect via Proxy host\n"
              "    --spx     Proxy connects with SPX\n"
              "    --sync    Start in screen sync mode (toggle with Alt-F6)\n"
              "\nPress any key to exit..\n");
}

}  // namespace
}  // namespace varnel::shell
