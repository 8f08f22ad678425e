// The end-to-end harness checked against plain shell commands and fixed capture texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/process_runner.h"
#include "harness/styled_screen.h"
#include "harness/tmux_session.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// ---- capture parsing: no tmux needed ----

struct ParseCase {
    const char* name;
    // Raw capture text, escape sequences included, as the parser receives it.
    std::string capture;
    // Column and row count from 0 and name the single cell that this case checks.
    int column;
    int row;
    // The whole cell is compared, so a case that names only a glyph also demands default colours
    // with neither bold nor reverse.
    Cell expected;
};

// Each row of the table feeds one capture to the parser and looks at one cell. The bright-colour
// case expects 12 and 9 because 94 gives 94 - 90 + 8 and 101 gives 101 - 100 + 8. In the last case
// 85 glyphs meet 80 columns: the extra five are dropped instead of wrapping, so "q" is still found
// at the start of row 1.
TEST(StyledCaptureTest, ReadsGlyphAndColoursOfEachCell) {
    const ParseCase cases[] = {
        {"plain text keeps default colours", "ab", 1, 0, {"b", DEFAULT_COLOUR, DEFAULT_COLOUR}},
        {"separate 8-colour codes", "\x1b[34m\x1b[47mab", 0, 0, {"a", BLUE, WHITE}},
        {"codes joined in one sequence", "\x1b[34;47mab", 1, 0, {"b", BLUE, WHITE}},
        {"bright forms are 8 to 15", "\x1b[94m\x1b[101mx", 0, 0, {"x", 12, 9}},
        {"256-colour form", "\x1b[38;5;200m\x1b[48;5;17mx", 0, 0, {"x", 200, 17}},
        {"direct colour", "\x1b[48;2;1;2;3mx", 0, 0, {"x", DEFAULT_COLOUR, RGB_COLOUR | 0x010203}},
        {"empty SGR resets", "\x1b[31;42m\x1b[mx", 0, 0, {"x", DEFAULT_COLOUR, DEFAULT_COLOUR}},
        {"39 and 49 restore defaults", "\x1b[31;42m\x1b[39;49mx", 0, 0, {"x", DEFAULT_COLOUR, DEFAULT_COLOUR}},
        {"bold and reverse", "\x1b[1;7mx", 0, 0, {"x", DEFAULT_COLOUR, DEFAULT_COLOUR, true, true}},
        {"rendition carries over to the next line", "\x1b[34;47ma\nb", 0, 1, {"b", BLUE, WHITE}},
        {"a UTF-8 glyph takes one cell", "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97", 2, 0, {"\xe2\x95\x97"}},
        {"other escape sequences take no cell", "\x1b]8;;link\x1b\\\x1b[2Jx", 0, 0, {"x"}},
        {"OSC ended by BEL takes no cell", "\x1b]2;title\ax", 0, 0, {"x"}},
        {"cells left out read as blanks", "a\n", 5, 0, {" "}},
        {"text past the last column is dropped", std::string(85, 'z') + "\nq", 0, 1, {"q"}},
    };
    for (const auto& c : cases) {
        // Every case is parsed at 80 by 25, which is the width that the over-long line in the last
        // case relies on.
        StyledScreen screen = parse_styled_capture(c.capture, 80, 25);
        EXPECT_EQ(screen.at(c.column, c.row), c.expected) << c.name;
    }
}

// Column 3 and row 2 are the first positions past a 3 by 2 screen, so these reads pin the exact
// edges as well as a negative index. The red background must not show up in them.
TEST(StyledCaptureTest, CellsOutsideTheScreenReadBlank) {
    StyledScreen screen = parse_styled_capture("\x1b[41mx", 3, 2);
    EXPECT_EQ(screen.at(-1, 0), Cell{});
    EXPECT_EQ(screen.at(3, 0), Cell{});
    EXPECT_EQ(screen.at(0, 2), Cell{});
    // Only one glyph was captured, yet the row text is padded with blanks to the full width of 3.
    EXPECT_EQ(screen.row_text(0), "x  ");
}

// ---- running processes: no tmux needed ----

TEST(RunProcessTest, ReportsOutputStatusSignalAndBound) {
    struct Case {
        const char* name;
        ProcessRequest request;
        // Exit status and signal are both empty only in the case that times out; otherwise exactly
        // one is set.
        std::optional<int> exit_status;
        std::optional<int> signal;
        bool timed_out;
        std::string standard_output;
        std::string standard_error;
    };
    // `cat` in the second case would block on an open terminal or pipe; it ends at once because an
    // empty stdin_path means /dev/null. `${HOME-none}` prints "none" only when HOME is unset, not
    // when it is merely empty, so that case proves real removal. The sleeping child is stopped
    // after 100 ms, and the SIGKILL that ends it is not reported as its signal.
    const Case cases[] = {
        {"both streams and the status",
         {.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, 3, {}, false, "out\n", "err\n"},
        {"standard input is empty by default",
         {.argv = {"sh", "-c", "cat; echo end"}}, 0, {}, false, "end\n", ""},
        {"environment set and unset",
         {.argv = {"sh", "-c", "echo \"$E2E_A-${HOME-none}\""}, .set_environment = {{"E2E_A", "a"}},
          .unset_environment = {"HOME"}},
         0, {}, false, "a-none\n", ""},
        {"killed by a signal", {.argv = {"sh", "-c", "kill -TERM $$"}}, {}, SIGTERM, false, "", ""},
        {"a child past its bound is killed", {.argv = {"sleep", "100"}, .bound = 100ms}, {}, {}, true, "", ""},
    };
    for (const auto& c : cases) {
        ProcessResult result = run_process(c.request);
        EXPECT_EQ(result.exit_status, c.exit_status) << c.name;
        EXPECT_EQ(result.signal, c.signal) << c.name;
        EXPECT_EQ(result.timed_out, c.timed_out) << c.name;
        EXPECT_EQ(result.standard_output, c.standard_output) << c.name;
        EXPECT_EQ(result.standard_error, c.standard_error) << c.name;
    }
}

// The same failure seen from both functions: run_process throws when the spawn fails, while
// program_runs catches that exception and answers false.
TEST(RunProcessTest, AProgramThatCannotStartThrows) {
    EXPECT_THROW(run_process({.argv = {"varnel-e2e-no-such-program"}}), std::runtime_error);
    EXPECT_FALSE(program_runs("varnel-e2e-no-such-program", "-V"));
}

// ---- the tmux session against shell commands ----

class TmuxSessionTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the tests of this fixture need
    // no check for tmux of their own.
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed; end-to-end tests need it";
    }

    // Runs the script through `/bin/sh -c`, so a test can use several commands, variables and
    // redirections. Tests that need the program itself as the direct child pass a command list
    // instead.
    static PaneOptions shell(const std::string& script) { return PaneOptions{.command = {"/bin/sh", "-c", script}}; }
};

TEST_F(TmuxSessionTest, PaneHasTheSizeAndTerminalTypeAsked) {
    TmuxSession session(shell("echo \"[$TERM]\"; tput cols; tput lines"));
    ASSERT_TRUE(session.wait_for_text("[" + pane_terminal_type() + "]")) << session.screen_dump();
    ASSERT_TRUE(session.wait_for_text("25")) << session.screen_dump();
    auto rows = session.capture();
    EXPECT_EQ(rows.size(), 25u);
    // The script prints one item per line: the terminal type in row 0, the columns in row 1 and
    // the lines in row 2.
    EXPECT_EQ(rows[1], "80");
    EXPECT_EQ(rows[2], "25");
    // This asks tmux itself, while the rows above show what the program was told; the two must
    // agree.
    EXPECT_EQ(session.query("#{pane_width}x#{pane_height}"), "80x25");
}

TEST_F(TmuxSessionTest, ProgramGetsEnvironmentAndWorkingDirectory) {
    const std::string directory = std::filesystem::temp_directory_path().string();
    // One variable must pass through to the program and the other must be held back. Both have to
    // exist in this process before the session is created, or the removal would prove nothing.
    setenv("VARNEL_E2E_INHERITED", "inherited", 1);
    setenv("VARNEL_E2E_REMOVED", "still here", 1);
    // `${VARNEL_E2E_REMOVED-gone}` prints "gone" only for an unset variable, so a value that was
    // just emptied would fail the test.
    PaneOptions options = shell("echo \"[$VARNEL_E2E_SET|$VARNEL_E2E_INHERITED|${VARNEL_E2E_REMOVED-gone}|$(pwd)]\"");
    options.environment = {{"VARNEL_E2E_SET", "set value"}};
    options.unset_environment = {"VARNEL_E2E_REMOVED"};
    options.working_directory = directory;
    TmuxSession session(options);
    // These were set in the test process itself, so they are cleared again once the session
    // exists; later tests would otherwise inherit them.
    unsetenv("VARNEL_E2E_INHERITED");
    unsetenv("VARNEL_E2E_REMOVED");
    EXPECT_TRUE(session.wait_for_text("[set value|inherited|gone|" + directory + "]")) << session.screen_dump();
}

TEST_F(TmuxSessionTest, TextAndNamedKeysReachTheProgram) {
    // With echo off, only what `cat -v` prints appears on the screen; with line mode off, bytes
    // reach it without waiting for a newline. `cat -v` makes control bytes visible, for example
    // Ctrl+A as ^A.
    TmuxSession session({.command = {"/bin/sh", "-c", "stty -echo -icanon; echo ready; exec cat -v"}});
    // Keys sent before stty has run would still be echoed by the terminal and spoil the expected
    // row.
    ASSERT_TRUE(session.wait_for_text("ready")) << session.screen_dump();
    // The text holds a space, a semicolon and the name of a key, and all of it must arrive
    // literally, with "Enter" as five letters.
    session.send_text("a b;Enter");
    session.send_keys({"Escape", "F1", "C-a", "Enter"});
    // Row 0 holds "ready", so the typed bytes show in row 1: the text, then ^[ for Escape, ^[OP
    // for F1 and ^A for Ctrl+A.
    EXPECT_TRUE(session.wait_for([&] { return session.capture()[1] == "a b;Enter^[^[OP^A"; }))
        << session.screen_dump();
}

TEST_F(TmuxSessionTest, StyledCaptureShowsTheColoursTheProgramWrote) {
    TmuxSession session(shell("printf '\\033[34;47mAB\\033[0m \\033[1;93;44mC\\033[0m\\n'; echo done"));
    // "done" is printed after the coloured line, so once it shows, the colours are on the screen
    // too.
    ASSERT_TRUE(session.wait_for_text("done")) << session.screen_dump();
    StyledScreen screen = session.capture_styled();
    EXPECT_EQ(screen.at(0, 0), (Cell{"A", BLUE, WHITE}));
    EXPECT_EQ(screen.at(1, 0), (Cell{"B", BLUE, WHITE}));
    // The space follows a reset, so it must equal a blank cell and carry no colour over from "B".
    EXPECT_EQ(screen.at(2, 0), Cell{});
    // Code 93 is a bright foreground, 93 - 90 + 8 = 11; code 1 adds bold.
    EXPECT_EQ(screen.at(3, 0), (Cell{"C", 11, BLUE, true}));
    EXPECT_EQ(screen.text_at(0, 1, 4), "done");
}

TEST_F(TmuxSessionTest, TitleAndTerminalModesFollowTheProgram) {
    // The first session sets only a title and gives the baseline for the three modes; the second
    // must flip each of them.
    TmuxSession session(shell("printf '\\033]2;Self test\\033\\\\'; echo plain"));
    ASSERT_TRUE(session.wait_for_text("plain")) << session.screen_dump();
    EXPECT_EQ(session.pane_title(), "Self test");
    EXPECT_FALSE(session.alternate_screen_on());
    EXPECT_TRUE(session.cursor_visible());
    EXPECT_FALSE(session.keypad_application_mode());

    // smcup enters the alternate screen, civis hides the cursor and smkx turns on keypad
    // application mode.
    TmuxSession altered(shell("tput smcup; tput civis; tput smkx; echo altered"));
    ASSERT_TRUE(altered.wait_for_text("altered")) << altered.screen_dump();
    EXPECT_TRUE(altered.alternate_screen_on());
    EXPECT_FALSE(altered.cursor_visible());
    EXPECT_TRUE(altered.keypad_application_mode());
}

TEST_F(TmuxSessionTest, ExitStatusOrSignalOfTheProgram) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<int> status;
        std::optional<int> signal;
    };
    const Case cases[] = {
        {"normal exit", "exit 0", 0, {}},
        {"failure exit", "exit 3", 3, {}},
        {"killed by SIGTERM", "kill -TERM $$", {}, SIGTERM},
    };
    for (const auto& c : cases) {
        TmuxSession session(shell(c.script));
        ASSERT_TRUE(session.wait_for_exit()) << c.name << "\n" << session.screen_dump();
        // The optional is dereferenced below without a check, so the wait above has to be an
        // ASSERT that leaves the test on failure.
        auto exit = session.program_exit();
        EXPECT_EQ(exit->status, c.status) << c.name;
        EXPECT_EQ(exit->signal, c.signal) << c.name;
    }
}

TEST_F(TmuxSessionTest, RunningProgramCanBeSignalledByItsPid) {
    // `exec` replaces the shell and keeps its pid, so the number printed by `$$` is also that of
    // the sleep that gets the signal.
    TmuxSession session(shell("echo \"[$$]\"; exec sleep 86400"));
    // The closing bracket is the end of the line, so the pid is complete when it is read.
    ASSERT_TRUE(session.wait_for_text("]")) << session.screen_dump();
    EXPECT_EQ(session.capture()[0], "[" + std::to_string(session.program_pid()) + "]");
    EXPECT_FALSE(session.program_exit().has_value());

    ASSERT_EQ(kill(session.program_pid(), SIGHUP), 0);
    ASSERT_TRUE(session.wait_for_exit());
    EXPECT_EQ(session.program_exit()->signal, SIGHUP);
}

// The runner shares the foreground process group; it must neither die of Ctrl+C nor hide it.
TEST_F(TmuxSessionTest, CtrlCReachesTheProgramOnly) {
    TmuxSession session({.command = {"sleep", "86400"}});
    // The value is dropped; what counts is the order. The pane runner records the pid only after
    // it has set SIGINT to be ignored, so once the pid is known Ctrl+C can no longer end the
    // runner.
    session.program_pid();
    session.send_keys({"C-c"});
    ASSERT_TRUE(session.wait_for_exit()) << session.screen_dump();
    EXPECT_EQ(session.program_exit()->signal, SIGINT);
}

TEST_F(TmuxSessionTest, WaitForGivesUpAtItsBound) {
    TmuxSession session(shell("true"));
    int calls = 0;
    // The condition can never hold, so only the bound ends the wait. At least two calls show that
    // it is polled again and not just checked once.
    EXPECT_FALSE(session.wait_for([&] { return ++calls < 0; }, 100ms));
    EXPECT_GE(calls, 2);
}

// A zombie has ended too; who reaps it, and when, is not the session's business.
bool process_running(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // No readable stat entry under /proc means that the process is gone.
    if (!std::getline(stat_file, stat)) return false;
    // The program name stands in parentheses and may itself contain spaces or a ')', so the last
    // one is searched for. In "123 (sleep) S 1" it is at index 10 and the state letter at index
    // 12.
    auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

TEST_F(TmuxSessionTest, EndingTheSessionEndsTheProgram) {
    // Declared outside the block because the pid must outlive the session, whose destructor runs
    // at the closing brace.
    pid_t program = 0;
    {
        TmuxSession session({.command = {"sleep", "86400"}});
        program = session.program_pid();
    }
    // The program may take a moment to end after the session is gone, so its state is polled up to
    // a deadline instead of checked once.
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_BOUND;
    while (process_running(program) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_running(program)) << "the program outlived its tmux server";
}

// Key bytes a program leaves unread would reach whatever reads the terminal after it.
TEST_F(TmuxSessionTest, UnreadKeyBytesAreCounted) {
    // Raw mode hands over bytes without a newline. `head -c 1` takes the "a" of "abc", which
    // leaves 3 - 1 = 2 bytes unread.
    TmuxSession session(shell("stty raw -echo; echo ready; head -c 1 >/dev/null; stty sane"));
    ASSERT_TRUE(session.wait_for_text("ready")) << session.screen_dump();
    session.send_text("abc");
    ASSERT_TRUE(session.wait_for_exit()) << session.screen_dump();
    EXPECT_EQ(session.program_exit()->pending_input_bytes, 2);
}

// After the program the pane stays, so what it left behind can still be read.
TEST_F(TmuxSessionTest, WhatTheProgramLeftBehindStaysReadable) {
    struct Case {
        const char* name;
        std::string script;
        // Covers the terminal's line settings only; the alternate screen and the cursor are modes
        // of the pane and are checked separately.
        bool terminal_unchanged;
        bool echo;
        bool canonical;
        bool alternate_screen;
        bool cursor;
    };
    // The third program changes only pane modes before it is killed, so its line settings still
    // match while the screen and cursor do not.
    const Case cases[] = {
        {"a tidy program", "exit 0", true, true, true, false, true},
        {"echo and line mode left off", "stty -echo -icanon", false, false, false, false, true},
        {"alternate screen and hidden cursor left, then killed", "tput smcup; tput civis; kill -TERM $$", true,
         true, true, true, false},
    };
    for (const auto& c : cases) {
        TmuxSession session(shell(c.script));
        ASSERT_TRUE(session.wait_for_exit()) << c.name << "\n" << session.screen_dump();
        auto exit = session.program_exit();
        // Two empty records would compare equal below, so the first must be shown to hold
        // something.
        EXPECT_FALSE(exit->terminal_before.empty()) << c.name;
        EXPECT_EQ(exit->terminal_after == exit->terminal_before, c.terminal_unchanged) << c.name;
        EXPECT_EQ(exit->flag_on_after("echo"), c.echo) << c.name;
        EXPECT_EQ(exit->flag_on_after("icanon"), c.canonical) << c.name;
        EXPECT_EQ(session.alternate_screen_on(), c.alternate_screen) << c.name;
        EXPECT_EQ(session.cursor_visible(), c.cursor) << c.name;
    }
}

}  // namespace
}  // namespace varnel::e2e
