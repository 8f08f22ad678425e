// Script mode's command line: the steps it gives and their order, the server, and what it refuses.
#include "shell/script_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::shell {
namespace {

using Kind = ScriptStepKind;

// Argument lists are run through parse_script_options, and the resulting steps are compared in the
// order they will run, which is not always the order they were written in. The parse helper builds
// the argc and argv form with a program name in front, the tables hold the arguments, and each
// step is checked by kind and words. Refused lines need only contain the expected reason.
struct ExpectedStep {
    Kind kind;
    std::vector<std::string> words;
};

bool parse(std::vector<std::string> arguments, ScriptOptions& options, std::string& error) {
    // The name goes in before any pointer is taken: inserting at the front moves the strings, and
    // pointers from data() taken earlier would no longer be valid.
    arguments.insert(arguments.begin(), "varnel");
    std::vector<char*> argv;
    // The loop takes references so that argv points into the arguments themselves, which live
    // until parse returns, and not into copies gone after each round.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    return parse_script_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(ScriptOptions, StepsComeInTheOrderTheyRun) {
    // A step kind without words, such as dump, is listed with an empty list. The number given to
    // --wait-quiet is not among the words either.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string server;
        std::vector<ExpectedStep> steps;
    };
    // With a single --dump or --send the order is fixed: the screen is chosen first, a send goes
    // before the waits and a dump after them. With two or more such actions the steps run as
    // written, so "--send a --screen B --send b" types a on the old screen and b on the new one.
    // The words after --send run to the next option. If they end the line and no server was given
    // before, the last word is the server: "--send uptime Enter alpha" sends two words to alpha.
    const Case cases[] = {
        {"a conversation runs as written",
         {"--wait-for", "^\\$$", "--send", "uptime Enter", "--wait-for", "load", "--dump", "alpha"},
         "alpha",
         {{Kind::wait_for, {"^\\$$"}}, {Kind::send, {"uptime Enter"}}, {Kind::wait_for, {"load"}}, {Kind::dump, {}}}},
        {"one dump comes after the waits, as before steps",
         {"--dump", "--screen", "Shell", "--wait-for", "X", "alpha"},
         "alpha",
         {{Kind::screen, {"Shell"}}, {Kind::wait_for, {"X"}}, {Kind::dump, {}}}},
        {"one send goes before the waits, as before steps",
         {"--wait-for", "X", "--send", "k", "--screen", "Cat", "alpha"},
         "alpha",
         {{Kind::screen, {"Cat"}}, {Kind::send, {"k"}}, {Kind::wait_for, {"X"}}}},
        {"with several actions a screen switches where it stands",
         {"--send", "a", "--screen", "B", "--send", "b", "--dump", "alpha"},
         "alpha",
         {{Kind::send, {"a"}}, {Kind::screen, {"B"}}, {Kind::send, {"b"}}, {Kind::dump, {}}}},
        {"tmux's habit: the words up to the next option, the server last",
         {"--send", "uptime", "Enter", "alpha"},
         "alpha",
         {{Kind::send, {"uptime", "Enter"}}}},
        {"the words of --send end at the next option",
         {"--send", "a   b", "Enter", "--wait-quiet", "200", "alpha"},
         "alpha",
         {{Kind::send, {"a   b", "Enter"}}, {Kind::wait_quiet, {}}}},
        {"a server given before keeps every word of --send",
         {"alpha", "--send", "echo", "Enter", "--wait-gone", "Working", "--dump"},
         "alpha",
         {{Kind::send, {"echo", "Enter"}}, {Kind::wait_gone, {"Working"}}, {Kind::dump, {}}}},
        {"a value written with = takes no more words",
         {"--send=x", "--dump", "alpha"},
         "alpha",
         {{Kind::send, {"x"}}, {Kind::dump, {}}}},
        {"control mode has no steps of its own",
         {"--control", "--timeout", "2", "--connect-timeout", "1", "alpha"},
         "alpha",
         {}},
        {"relay attached to -p, options ended by --",
         {"-prelay:2035", "--dump", "--", "-odd-name"},
         "-odd-name",
         {{Kind::dump, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptOptions options;
        std::string error;
        ASSERT_TRUE(parse(c.arguments, options, error)) << error;
        EXPECT_EQ(options.server, c.server);
        // ASSERT is needed here, as the loop below indexes both lists by the expected count.
        ASSERT_EQ(options.steps.size(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(options.steps[i].kind, c.steps[i].kind) << "step " << i;
            EXPECT_EQ(options.steps[i].words, c.steps[i].words) << "step " << i;
        }
    }
}

TEST(ScriptOptions, RefusedCommandLinesSayWhy) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    // "--send x" alone has one word, which stays the key text and is not taken as the server, so
    // the complaint is the missing server. A second word after the server is refused as a possible
    // password. "-p" at the end has nothing left to take as its host.
    const Case cases[] = {
        {{"--dump", "--list"}, "give one of --dump, --send and --list"},
        {{"--wait-for", "x", "--list", "alpha"}, "--list takes no server"},
        {{"--dump", "alpha", "secret"}, "no password on the command line"},
        {{"--dump"}, "no server given"},
        {{"--send", "x"}, "no server given"},
        {{"--dump", "--wait-quiet", "soon", "alpha"}, "--wait-quiet must be a number of milliseconds"},
        {{"--dump", "--bogus", "alpha"}, "unknown option --bogus in script mode"},
        {{"--dump", "--json=yes", "alpha"}, "--json takes no value"},
        {{"--dump", "alpha", "-p"}, "-p needs a relay host"},
        {{"--dump", "--format", "html", "alpha"}, "--format must be text, ansi or json"},
        {{"--dump", "--connect-timeout", "0", "alpha"}, "--connect-timeout must be a number of seconds above 0"},
        {{"--control", "--dump", "alpha"}, "--control takes no steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Fresh options for each case keep the steps and server of one line from leaking into the
        // next.
        ScriptOptions options;
        std::string error;
        EXPECT_FALSE(parse(c.arguments, options, error));
        // Only part of the message is compared, so text around the reason may change without
        // breaking the test.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace varnel::shell
