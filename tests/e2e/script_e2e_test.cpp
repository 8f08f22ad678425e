// Script mode against the real varnel-agent (and varnel-relay), with no terminal anywhere:
// standard input from /dev/null, output on pipes. The screen is checked cell by cell in each
// format, keys at the program that reads them, and every exit status by its cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/process_runner.h"
#include "harness/scratch_directory.h"
#include "harness/tmux_session.h"
#include "support/json_value.h"

namespace varnel::e2e {
namespace {

// Runs the varnel program as a child process against real agent and relay processes on loopback,
// and judges it by exit status, standard output and standard error, or by what a tmux pane shows.
// The ScriptMode fixture starts an agent with two screens, and its varnel() adds the password and
// a private configuration folder to the arguments a test gives. Servers listen on port 0, so the
// bound port has to be read back before an address or a config file can be built from it.
// write_config fills the same scratch folder that XDG_CONFIG_HOME points to. The plain TESTs at
// the end start agents of their own, because they need TLS, SLP or a state folder.
constexpr const char* PASSWORD = "script-secret";
// Red on blue "RED", a space, box corner and line; then the cursor at row 3, column 6 (1-based)
// where an X is written, leaving the cursor at column 7.
constexpr const char* PATTERN =
    "printf '\\033[31;44mRED\\033[0m \\342\\224\\214\\342\\224\\200\\033[3;6HX'; exec sleep 600";
// Typed keys come back as cat -v shows them; without the terminal's echo they show once.
constexpr const char* CAT = "stty -echo; exec cat -v";

// The same string is used as an argument, as a config value and as the address expected in output,
// so its form must stay the one varnel and the relay print.
std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// A newline at the end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
// three entries. Empty text gives an empty vector, so indexing the result needs a run that printed
// something.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// gtest builds a new fixture for each test, so agent, port and folder are not shared between
// tests. Runs within one test do meet the same agent and the same folder, and several tests rely
// on that.
class ScriptMode : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, which is why the bodies and server()
    // may dereference port_ without checking it.
    void SetUp() override {
        // The order of the screens matters: Pattern is first and Cat second, and the JSON test
        // expects them listed that way. With TLS off there is no server key to accept, so these
        // runs need no --accept-new-key.
        agent_.emplace(std::vector<std::string>{VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0",
                                                "--screen", std::string("Pattern=") + PATTERN, "--screen",
                                                std::string("Cat=") + CAT},
                       std::vector<std::pair<std::string, std::string>>{{"VARNEL_PASSWORD", PASSWORD}});
        port_ = agent_->port(DEFAULT_BOUND);
        ASSERT_TRUE(port_);
    }

    // varnel with the arguments, the password in its environment unless the case says otherwise,
    // and a configuration folder of the test's own.
    ProcessResult varnel(std::vector<std::string> arguments,
                         std::vector<std::pair<std::string, std::string>> environment = {{"VARNEL_PASSWORD", PASSWORD}}) {
        // The agent speaks the original protocol: script mode uses it in the clear only when told.
        arguments.insert(arguments.begin(), {VARNEL_BINARY, "--allow-plain"});
        // Appended after the caller's list, so a case that passes {} for the environment drops the
        // password but still reads the config from the scratch folder and not from the developer's
        // home.
        environment.emplace_back("XDG_CONFIG_HOME", scratch_.file("config"));
        // VARNEL_PASSWORD is in the unset list even when it is also set: a run given {} must not
        // inherit one from the developer's shell, and the tests that log in need the set value to
        // win. With the locale variables gone the run has no UTF-8 locale to go by, yet the box
        // characters are still expected as UTF-8.
        return run_process({.argv = arguments,
                            .set_environment = environment,
                            .unset_environment = {"VARNEL_PASSWORD", "LC_ALL", "LC_CTYPE", "LANG"}});
    }

    std::string server() const { return endpoint(*port_); }

    ScratchDirectory scratch_;
    // Optional because the process is started in SetUp, where a failed start can still be reported
    // with ASSERT, and not when the fixture is constructed.
    std::optional<CompanionProcess> agent_;
    std::optional<int> port_;
};

TEST_F(ScriptMode, TextDumpIsTheScreenRowByRowWithTrailingBlanksCut) {
    // The X is the last thing the pattern writes, so once it shows, the colours and the box
    // characters are on the screen too. Without the wait the dump could be taken before the shell
    // has drawn anything.
    const ProcessResult result = varnel({"--dump", "--screen", "Pattern", "--wait-for", "X", server()});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    const std::vector<std::string> rows = lines_of(result.standard_output);
    // All 25 rows are printed though just two hold text: blanks are cut at the end of a row, but
    // empty rows are not dropped.
    ASSERT_EQ(rows.size(), 25u) << result.standard_output;
    EXPECT_EQ(rows[0], "RED ┌─");
    EXPECT_EQ(rows[1], "");
    // Column 6 counted from 1 leaves five blanks before the X, and row 3 is index 2.
    EXPECT_EQ(rows[2], "     X");
    EXPECT_EQ(result.standard_error, "");
}

TEST_F(ScriptMode, AnsiDumpGivesEachRunOfColourItsSgr) {
    const ProcessResult result = varnel({"--dump", "--format", "ansi", "--screen", "Pattern", "--wait-for", "X", server()});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    const std::vector<std::string> rows = lines_of(result.standard_output);
    ASSERT_EQ(rows.size(), 25u);
    // Red (ANSI 1) on blue (ANSI 4), then light grey on black for the rest of the row.
    EXPECT_EQ(rows[0], "\033[0;31;44mRED\033[0;37;40m ┌─\033[0m");
    // The blanks before the X share its colours, so the row is one run with one SGR at its start.
    // The blanks after it are cut before the closing reset.
    EXPECT_EQ(rows[2], "\033[0;37;40m     X\033[0m");
    // A blank row is an empty line, without even a reset sequence.
    EXPECT_EQ(rows[3], "");
}

TEST_F(ScriptMode, JsonDumpHoldsEveryCellItsAttributeTheCursorAndTheScreens) {
    const ProcessResult result = varnel({"--dump", "--format=json", "--screen", "Pattern", "--wait-for", "X", server()});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    const auto parsed = test::parse_json(result.standard_output);
    // object() below needs a parsed object, so anything else has to stop the test here and show
    // the raw output.
    ASSERT_TRUE(parsed && parsed->is_object()) << result.standard_output;
    const test::JsonObject& dump = parsed->object();

    const test::JsonArray& cells = dump.at("cells").array();
    const test::JsonArray& attributes = dump.at("attributes").array();
    ASSERT_EQ(cells.size(), 25u);
    ASSERT_EQ(attributes.size(), 25u);
    // The text takes 6 columns and 74 blanks fill the row to 80: unlike the text format, the JSON
    // cells keep their trailing blanks. Each box character is three bytes in UTF-8 but one column,
    // so the padding counts characters, not bytes.
    EXPECT_EQ(cells[0].string(), "RED ┌─" + std::string(74, ' '));
    EXPECT_EQ(cells[2].string(), "     X" + std::string(74, ' '));
    // Windows attributes: blue background (1) and red foreground (4) is 0x14; the rest 0x07.
    struct Expected { int row, column, attribute; };
    // The cells sit at the edges of the runs: column 2 is the last of RED, column 3 the first
    // after it, column 79 the last of the row, and row 24 column 79 the last of the screen. ANSI
    // numbers red 1 and blue 4, the other way round from Windows, so a missing conversion would
    // give 0x41 in place of 0x14.
    const Expected expected[] = {{0, 0, 0x14}, {0, 1, 0x14}, {0, 2, 0x14}, {0, 3, 0x07},
                                 {0, 4, 0x07}, {0, 79, 0x07}, {2, 5, 0x07}, {24, 79, 0x07}};
    for (const Expected& cell : expected) {
        SCOPED_TRACE("row " + std::to_string(cell.row) + " column " + std::to_string(cell.column));
        const test::JsonArray& row = attributes[static_cast<std::size_t>(cell.row)].array();
        // Must hold before the row is indexed, since the expected cells go up to column 79.
        ASSERT_EQ(row.size(), 80u);
        EXPECT_EQ(row[static_cast<std::size_t>(cell.column)].number(), cell.attribute);
    }
    const test::JsonObject& cursor = dump.at("cursor").object();
    // The JSON cursor counts from 0: the X at row 3, column 6 leaves the cursor at column 7, which
    // is given as column 6 and row 2.
    EXPECT_EQ(cursor.at("column").number(), 6);
    EXPECT_EQ(cursor.at("row").number(), 2);
    EXPECT_EQ(dump.at("screen").object().at("name").string(), "Pattern");
    EXPECT_TRUE(dump.at("server").is_string());
    const test::JsonArray& screens = dump.at("screens").array();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].object().at("name").string(), "Pattern");
    EXPECT_EQ(screens[1].object().at("name").string(), "Cat");
    // The ids are compared with each other and not with fixed numbers, so the test does not depend
    // on how the agent numbers its screens.
    EXPECT_EQ(dump.at("screen").object().at("id").number(), screens[0].object().at("id").number());
}

// Text, a name, modifiers and a function key in one string, read back from cat -v; the wait
// sees the line that the Enter at the end released.
TEST_F(ScriptMode, SentKeysReachTheProgramAsTheKeyTableCodesThem) {
    // cat reads whole lines, so nothing shows until the Enter. That makes the wait a sign that all
    // the keys before it have arrived as well.
    const ProcessResult sent = varnel({"--send", "'echo hi' M-x Escape Up F1 S-F1 C-a Enter", "--screen", "Cat",
                                       "--wait-for", "echo hi", server()});
    ASSERT_EQ(sent.exit_status, 0) << sent.standard_error;
    EXPECT_EQ(sent.standard_output, "");
    // A second login reads what the first one left, so the screen has to outlive the connection.
    // No wait is needed, because the first run ended after the line had shown.
    const ProcessResult dumped = varnel({"--dump", "--screen", "Cat", server()});
    ASSERT_EQ(dumped.exit_status, 0) << dumped.standard_error;
    // After the text and its modified letter, Escape reads back as ^[, Up as ^[[A, F1 as ^[OP,
    // S-F1 as ^[[1;2P and C-a as ^A. Since the terminal's echo is off, the line that cat writes is
    // the first row.
    EXPECT_EQ(lines_of(dumped.standard_output)[0], "echo hix^[^[[A^[OP^[[1;2P^A");
}

TEST_F(ScriptMode, WaitForEndsWhenTheTextComesAndTimesOutWhenItNeverDoes) {
    // The dot shows that the text is taken as a regular expression. The anchors match although the
    // row is 80 columns wide, so the match is made against the row without its trailing blanks.
    const ProcessResult met = varnel({"--send", "ready Enter", "--screen", "Cat", "--wait-for", "^rea.y$", server()});
    EXPECT_EQ(met.exit_status, 0) << met.standard_error;
    const ProcessResult missed =
        varnel({"--dump", "--screen", "Cat", "--wait-for", "never-shown", "--timeout", "0.3", server()});
    EXPECT_EQ(missed.exit_status, 3);
    // A dump whose wait fails prints nothing, so a caller cannot take a half-drawn screen for the
    // one it waited for.
    EXPECT_EQ(missed.standard_output, "");
    EXPECT_NE(missed.standard_error.find("did not match"), std::string::npos) << missed.standard_error;
}

TEST_F(ScriptMode, ThePasswordComesFromAFileAndNeverFromTheCommandLine) {
    const std::string file = scratch_.file("password");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // varnel reads it. The second line would spoil the login if it were taken as part of the
    // password.
    std::ofstream(file) << PASSWORD << "\nsecond line ignored\n";
    // replace sets exactly these bits whatever the umask was, so the file is readable by others on
    // any machine.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace);
    // The empty environment leaves the file as the one source of the password. Otherwise a run
    // that ignored the file could still log in.
    const ProcessResult readable = varnel({"--dump", "--password-file", file, server()}, {});
    EXPECT_EQ(readable.exit_status, 2);
    EXPECT_NE(readable.standard_error.find("may be read by other users"), std::string::npos) << readable.standard_error;
    // The content stays the same and just the read bit for others goes, so the different result of
    // the next run can come from nothing but the permissions.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    const ProcessResult from_file = varnel({"--dump", "--password-file", file, server()}, {});
    EXPECT_EQ(from_file.exit_status, 0) << from_file.standard_error;
    const ProcessResult as_argument = varnel({"--dump", server(), PASSWORD}, {});
    EXPECT_EQ(as_argument.exit_status, 1);
    EXPECT_NE(as_argument.standard_error.find("no password on the command line"), std::string::npos);
    // With no terminal to ask at, a missing password has to end the run at once instead of waiting
    // for an answer.
    const ProcessResult none = varnel({"--dump", server()}, {});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_NE(none.standard_error.find("no password"), std::string::npos) << none.standard_error;
}

TEST_F(ScriptMode, EachFailureHasItsExitStatusAndSaysWhyInWords) {
    // Port 1 on loopback: nobody listens there.
    const std::string closed = endpoint(1);
    // An empty environment means no password at all. The cases that are wrong in their arguments
    // run that way, and as a missing password also ends with status 1, it is the expected text
    // that tells the causes apart.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> environment;
        // In this table 1 is a command line that cannot be used, 2 a connection or login that
        // failed, 3 a wait that ran out of time and 4 a screen the server does not have.
        int status;
        // A part of standard error, not the whole of it, so the text around it may change without
        // breaking the case.
        const char* said;
    };
    // The misspelt key is sent to the closed port on purpose: had varnel connected first, the run
    // would end with status 2 and "Connection refused", so status 1 shows that the keys are
    // checked before that.
    const Case cases[] = {
        {"an unknown key name is refused before connecting", {"--send", "Entr", closed}, {}, 1, "unknown key name \"Entr\""},
        {"a client hot key has no code to send", {"--send", "Alt-F2", server()}, {}, 1, "client's own keys"},
        {"two actions at once", {"--dump", "--list", server()}, {}, 1, "one of --dump"},
        {"a format that does not exist", {"--dump", "--format", "html", server()}, {}, 1, "--format"},
        {"a bad regular expression", {"--dump", "--wait-for", "(", server()}, {}, 1, "regular expression"},
        {"nothing listens", {"--dump", closed}, {{"VARNEL_PASSWORD", PASSWORD}}, 2, "Connection refused"},
        {"the password is wrong", {"--dump", server()}, {{"VARNEL_PASSWORD", "wrong"}}, 2, "Authentication failure"},
        {"the screen is not listed", {"--dump", "--screen", "Nope", server()}, {{"VARNEL_PASSWORD", PASSWORD}}, 4,
         "screen not found: Nope"},
        {"the text never shows", {"--dump", "--wait-for", "zzz", "--timeout", "0.2", server()},
         {{"VARNEL_PASSWORD", PASSWORD}}, 3, "time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = varnel(c.arguments, c.environment);
        // EXPECT and not ASSERT, so one wrong case does not hide those after it.
        EXPECT_EQ(result.exit_status, c.status) << result.standard_error;
        EXPECT_NE(result.standard_error.find(c.said), std::string::npos) << result.standard_error;
        // Standard output belongs to the result, so a failing run must leave it empty and put its
        // words on standard error.
        EXPECT_EQ(result.standard_output, "");
    }
}

TEST_F(ScriptMode, DumpWorksThroughTheRelay) {
    // The relay is allowed one target, the agent's address, and that is what the refused run below
    // depends on.
    CompanionProcess relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", server()}, {});
    const auto relay_port = relay.port(DEFAULT_BOUND);
    ASSERT_TRUE(relay_port);
    const ProcessResult result =
        varnel({"--dump", "-p", endpoint(*relay_port), "--screen", "Pattern", "--wait-for", "X", server()});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(lines_of(result.standard_output)[0], "RED ┌─");
    // The relay itself is reached here, but the target is not the one it allows. That counts as a
    // failed connection, the same status as a server that refuses.
    const ProcessResult refused = varnel({"--dump", "-p", endpoint(*relay_port), endpoint(1)});
    EXPECT_EQ(refused.exit_status, 2) << refused.standard_error;
}

// The config file in the test's own folder, private to the user as it must be.
std::string write_config(const ScratchDirectory& scratch, const std::string& text) {
    // No error if the folder is already there, so a test may call this twice.
    std::filesystem::create_directories(scratch.file("config/varnel"));
    const std::string path = scratch.file("config/varnel/config");
    // Opening the stream truncates the file, so a second call replaces the whole config and adds
    // nothing to the old one.
    std::ofstream(path) << text;
    // The default option replaces the mode, so the file ends up readable and writable by its owner
    // alone whatever the umask is. A config that others may write stops the run, so without this
    // line the result could depend on the machine's umask.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

// A saved server gives the address, the relay and the password, through a command whose quotes
// the config reads and whose first line alone is the password.
TEST_F(ScriptMode, ASavedServerConnectsThroughItsRelayWithItsPasswordCommand) {
    CompanionProcess relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", server()}, {});
    const auto relay_port = relay.port(DEFAULT_BOUND);
    ASSERT_TRUE(relay_port);
    // The doubled backslash leaves \n for printf to turn into a newline, so the command prints the
    // password, then "not this line". The quotes hold a blank-separated text together as one
    // argument. The second host has no relay, so its failure comes from the password command
    // alone.
    write_config(scratch_, "Host office\n  HostName 127.0.0.1\n  Port " + std::to_string(*port_) +
                               "\n  Relay " + endpoint(*relay_port) +
                               "\n  PasswordCommand printf '%s\\nnot this line' " + PASSWORD + "\n"
                               "Host broken\n  HostName 127.0.0.1\n  Port " + std::to_string(*port_) +
                               "\n  PasswordCommand false\n");
    // No password in the environment, so the login can succeed just through the saved command.
    const ProcessResult result = varnel({"--dump", "--screen", "Pattern", "--wait-for", "X", "office"}, {});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(lines_of(result.standard_output)[0], "RED ┌─");
    // The dump would look the same over a direct connection, so the relay's own output is what
    // proves the path.
    EXPECT_TRUE(relay.wait_for_output("relayed to " + server(), DEFAULT_BOUND)) << relay.output();

    // false prints nothing and exits with a failure, which must be told as such and not tried as
    // an empty password.
    const ProcessResult failing = varnel({"--dump", "broken"}, {});
    EXPECT_EQ(failing.exit_status, 2);
    EXPECT_NE(failing.standard_error.find("the password command failed"), std::string::npos) << failing.standard_error;
}

TEST_F(ScriptMode, AConfigThatCannotBeTrustedOrReadStopsTheRun) {
    // The misspelt keyword stands on the second line, the number the message must give.
    const std::string path = write_config(scratch_, "Host office\n  Prot 2034\n");
    // The server is given by address and the saved host is not used, yet the run stops: the config
    // has to be good as a whole.
    const ProcessResult unreadable = varnel({"--dump", server()});
    EXPECT_EQ(unreadable.exit_status, 1);
    EXPECT_NE(unreadable.standard_error.find(path + " line 2: unknown keyword \"Prot\""), std::string::npos)
        << unreadable.standard_error;

    // Writes a valid config at the same path and resets its mode, so the bit added next is the one
    // thing wrong with it.
    write_config(scratch_, "Host office\n  Port 2034\n");
    std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    const ProcessResult shared = varnel({"--dump", server()});
    EXPECT_EQ(shared.exit_status, 1);
    EXPECT_NE(shared.standard_error.find("may be written by other users"), std::string::npos) << shared.standard_error;
}

// Without script mode too: `varnel NAME` takes the saved server's password and connects at once.
TEST_F(ScriptMode, TheInteractiveClientConnectsToASavedServerByName) {
    // The interactive client needs a terminal, which tmux supplies here, so without tmux the test
    // is skipped and does not fail.
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    write_config(scratch_, "Host office\n  HostName 127.0.0.1\n  Port " + std::to_string(*port_) +
                               "\n  PasswordCommand echo " + PASSWORD + "\n");
    // Started without --allow-plain, unlike the script runs, so the question about the clear
    // connection appears and must be answered.
    TmuxSession pane({.command = {VARNEL_BINARY, "office"},
                      .environment = {{"XDG_CONFIG_HOME", scratch_.file("config")}},
                      .unset_environment = {"VARNEL_PASSWORD"}});
    // Fatal, because the key sent next is meant for this question and would go somewhere else if
    // it were not on the screen.
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?")) << pane.screen_dump();
    pane.send_text("o");  // the agent speaks the original protocol: the clear, this once
    EXPECT_TRUE(pane.wait_for_text("RED")) << pane.screen_dump();
}

// A saved server chosen in the browser is reached as `varnel NAME` reaches it: through its relay,
// with its password command's answer and no password box.
TEST_F(ScriptMode, ASavedServerChosenInTheBrowserUsesItsRelayAndPasswordCommand) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    CompanionProcess relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", server()}, {});
    const auto relay_port = relay.port(DEFAULT_BOUND);
    ASSERT_TRUE(relay_port);
    write_config(scratch_, "Host office\n  HostName 127.0.0.1\n  Port " + std::to_string(*port_) + "\n  Relay " +
                               endpoint(*relay_port) + "\n  PasswordCommand echo " + PASSWORD + "\n");
    // The lookup asks a directory agent that is not there, and nothing else.
    std::ofstream(scratch_.file("slp.conf")) << "net.slp.DAAddresses = 127.0.0.1:1\nvarnel.slp.multicastFallback = false\n";
    // No server is named, so the client opens its browser.
    TmuxSession pane({.command = {VARNEL_BINARY},
                      .environment = {{"OpenSLPConfig", scratch_.file("slp.conf")},
                                      {"XDG_CONFIG_HOME", scratch_.file("config")}},
                      .unset_environment = {"VARNEL_PASSWORD"}});
    ASSERT_TRUE(pane.wait_for_text("OFFICE (SAVED)")) << pane.screen_dump();
    // With the directory lookup leading nowhere, the saved server is the row that Enter chooses.
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("Continue in the clear?")) << pane.screen_dump();
    pane.send_text("o");
    EXPECT_TRUE(pane.wait_for_text("RED")) << pane.screen_dump();
    EXPECT_TRUE(relay.wait_for_output("relayed to " + server(), DEFAULT_BOUND)) << relay.output();
}

// The servers a loopback directory agent announces, merged with the saved ones: a saved server
// at an announced address is one row with both marks.
TEST(ScriptModeList, SlpServersAndSavedServersAreListedTogether) {
    // Declared before the agent and so destroyed after it, because the agent keeps its state in
    // this folder.
    ScratchDirectory scratch;
    // With TLS, which the agent's answer to an Attribute Request says.
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--state-dir", scratch.file("agent"), "--listen", "127.0.0.1:0",
                            "--slp", "127.0.0.1:0", "--name", "LabHost", "--screen", "Main=exec sleep 600"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    const auto port = agent.port(DEFAULT_BOUND);
    ASSERT_TRUE(port);
    // The agent listens on two ports of its own choosing. The second argument is the text that
    // stands before the wanted port in its output.
    const auto slp_port = agent.port(DEFAULT_BOUND, "answering SLP requests on 127.0.0.1:");
    ASSERT_TRUE(slp_port);
    // Naming the loopback agent and turning the multicast fallback off keeps servers on the real
    // network out of the list, whose length is checked below.
    std::ofstream(scratch.file("slp.conf")) << "net.slp.DAAddresses = 127.0.0.1:" << *slp_port
                                            << "\nvarnel.slp.multicastFallback = false\n";
    // lab has the very address the agent announces, so the two must merge. attic is found by
    // nobody and shows what a merely saved server looks like.
    write_config(scratch, "Host lab\n  HostName 127.0.0.1\n  Port " + std::to_string(*port) +
                              "\nHost attic\n  HostName 10.9.9.9\n");
    auto list = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{VARNEL_BINARY, "--list"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process({.argv = argv,
                            .set_environment = {{"OpenSLPConfig", scratch.file("slp.conf")},
                                                {"XDG_CONFIG_HOME", scratch.file("config")}}});
    };
    const ProcessResult json = list({"--json"});
    ASSERT_EQ(json.exit_status, 0) << json.standard_error;
    const auto parsed = test::parse_json(json.standard_output);
    ASSERT_TRUE(parsed && parsed->is_array()) << json.standard_output;
    const test::JsonArray& servers = parsed->array();
    // Two and not three: the announced LabHost and the saved lab are one server.
    ASSERT_EQ(servers.size(), 2u) << json.standard_output;
    // attic comes first although the config names lab first, so the list does not follow the order
    // of the config.
    const test::JsonObject& attic = servers[0].object();
    const test::JsonObject& lab = servers[1].object();
    EXPECT_EQ(attic.at("name").string(), "attic");
    EXPECT_EQ(attic.at("address").string(), "10.9.9.9");
    EXPECT_TRUE(std::get<bool>(attic.at("saved").value));
    EXPECT_FALSE(std::get<bool>(attic.at("found").value));
    // For a merged server the saved name wins over the announced LabHost.
    EXPECT_EQ(lab.at("name").string(), "lab");
    EXPECT_EQ(lab.at("address").string(), endpoint(*port));
    EXPECT_TRUE(std::get<bool>(lab.at("saved").value));
    EXPECT_TRUE(std::get<bool>(lab.at("found").value));
    EXPECT_TRUE(std::get<bool>(lab.at("tls").value)) << json.standard_output;
    // tls has three states: true, false and null for a server that gave no answer. Reading it as a
    // bool without this check would throw.
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(attic.at("tls").value)) << "never asked, so not known";

    const ProcessResult table = list({});
    ASSERT_EQ(table.exit_status, 0) << table.standard_error;
    const std::vector<std::string> rows = lines_of(table.standard_output);
    // A header and the two servers, in the same order as in the JSON, so lab is the last row.
    ASSERT_EQ(rows.size(), 3u) << table.standard_output;
    EXPECT_EQ(rows[0].substr(0, 4), "NAME");
    EXPECT_NE(rows[2].find("saved,slp"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[2].substr(rows[2].size() - 3), "yes") << rows[2];
}

// The browser lists saved servers beside the announced ones, marked as saved.
TEST(SavedServersInTheBrowser, TheBrowserListsSavedServersMarked) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    ScratchDirectory scratch;
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--slp", "127.0.0.1:0",
                            "--name", "LabHost", "--screen", "Main=exec sleep 600"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    ASSERT_TRUE(agent.port(DEFAULT_BOUND));
    const auto slp_port = agent.port(DEFAULT_BOUND, "answering SLP requests on 127.0.0.1:");
    ASSERT_TRUE(slp_port);
    std::ofstream(scratch.file("slp.conf")) << "net.slp.DAAddresses = 127.0.0.1:" << *slp_port
                                            << "\nvarnel.slp.multicastFallback = false\n";
    write_config(scratch, "Host attic\n  HostName 10.9.9.9\n");
    TmuxSession pane({.command = {VARNEL_BINARY},
                      .environment = {{"OpenSLPConfig", scratch.file("slp.conf")},
                                      {"XDG_CONFIG_HOME", scratch.file("config")}}});
    // The browser shows names in capitals, so LabHost is looked for as LABHOST. The mark (SAVED)
    // follows the name of a saved server.
    ASSERT_TRUE(pane.wait_for_text("LABHOST")) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text("ATTIC (SAVED)")) << pane.screen_dump();
}

// A server key not seen before is refused unless the command line accepts it; then it is
// remembered, and the next run needs no flag.
TEST(ScriptModeKeys, AnUnknownKeyIsTakenOnlyWithAcceptNewKey) {
    ScratchDirectory scratch;
    // Without --tls off the agent has a key of its own, which the client has to judge.
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--state-dir", scratch.file("agent"),
                            "--screen", "Shell=exec sleep 600"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    const auto port = agent.port(DEFAULT_BOUND);
    ASSERT_TRUE(port);
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{VARNEL_BINARY, "--dump"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(endpoint(*port));
        return run_process({.argv = argv,
                            .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                {"XDG_CONFIG_HOME", scratch.file("config")}}});
    };
    // The order of the three runs is the test: the refused run must not store the key, and the
    // last one, with the same config folder and no flag, passes just because the second did.
    const ProcessResult refused = run({});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.standard_error.find("--accept-new-key"), std::string::npos) << refused.standard_error;
    const ProcessResult accepted = run({"--accept-new-key"});
    EXPECT_EQ(accepted.exit_status, 0) << accepted.standard_error;
    const ProcessResult remembered = run({});
    EXPECT_EQ(remembered.exit_status, 0) << remembered.standard_error;
}

// A known-servers file that cannot be trusted, or a key that cannot be written to it, ends the
// run with status 1 and says why; a line that cannot be read is told and kept.
TEST(ScriptModeKeys, TheKnownServersFileIsTrustedAndWrittenOrTheRunEnds) {
    ScratchDirectory scratch;
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--state-dir", scratch.file("agent"),
                            "--screen", "Shell=exec sleep 600"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    const auto port = agent.port(DEFAULT_BOUND);
    ASSERT_TRUE(port);
    const std::string folder = scratch.file("config") + "/varnel";
    const std::string file = folder + "/known_servers";
    std::filesystem::create_directories(folder);
    // Each run accepts new keys, so a failure below is due to the state of the file and not to an
    // unknown key.
    auto run = [&] {
        return run_process({.argv = {VARNEL_BINARY, "--dump", "--accept-new-key", endpoint(*port)},
                            .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                {"XDG_CONFIG_HOME", scratch.file("config")}}});
    };

    std::ofstream(scratch.file("elsewhere")) << "# not the user's own\n";
    std::filesystem::create_symlink(scratch.file("elsewhere"), file);
    const ProcessResult linked = run();
    EXPECT_EQ(linked.exit_status, 1);
    EXPECT_NE(linked.standard_error.find("Known servers file is a symbolic link"), std::string::npos)
        << linked.standard_error;
    // The file must be checked before the client says that it trusts the key.
    EXPECT_EQ(linked.standard_error.find("trusting"), std::string::npos) << linked.standard_error;
    // Removes the link itself and not the file it points to, which clears the path for a regular
    // file.
    std::filesystem::remove(file);

    // The line has no newline at its end. A new entry written straight after it would join it, and
    // the comparison at the end of the test would fail.
    std::ofstream(file) << "files:2034 SHA256:typo";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    std::filesystem::create_directory(file + ".new");  // in the way of the new file
    // Accepting the key is not enough: if it cannot be stored, the run ends with status 1 and does
    // not go on with a key it would forget. The unreadable line is told in the same run but is not
    // what stops it.
    const ProcessResult unwritten = run();
    EXPECT_EQ(unwritten.exit_status, 1);
    EXPECT_NE(unwritten.standard_error.find("Key not remembered: known servers file: cannot create"), std::string::npos)
        << unwritten.standard_error;
    EXPECT_NE(unwritten.standard_error.find(file + " line 1: not a SHA256 fingerprint"), std::string::npos)
        << unwritten.standard_error;
    std::filesystem::remove(file + ".new");

    const ProcessResult remembered = run();
    EXPECT_EQ(remembered.exit_status, 0) << remembered.standard_error;
    std::ifstream kept(file);
    std::string first;
    std::getline(kept, first);
    // The line varnel could not read is still first and unchanged after the new key was stored, so
    // a user's typing error does not cost them the entry.
    EXPECT_EQ(first, "files:2034 SHA256:typo");
}

}  // namespace
}  // namespace varnel::e2e
