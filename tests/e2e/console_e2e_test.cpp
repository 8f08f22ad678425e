// The title bar and the message box on the real terminal, and the terminal given back afterwards,
// however the program ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/tmux_session.h"
#include "shell/console_surface.h"

namespace varnel::e2e {
namespace {

// The title the shell in the pane had before the program, which the program must give back.
constexpr const char* SHELL_TITLE = "Shell title";
constexpr const char* ERROR_TEXT = "Connection refused (10061)";

std::string repeated(const std::string& glyph, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += glyph;
    return text;
}

std::vector<std::string> expected_title_rows() {
    std::string version(shell::version_text());
    std::string notice(shell::notice_text());
    int gap = std::max(0, 68 - static_cast<int>(version.size() + notice.size()));
    std::string middle = " Varnel v" + version + std::string(static_cast<std::size_t>(gap), ' ') + notice;
    middle.resize(78, ' ');
    return {"╔" + repeated("═", 78) + "╗", "║" + middle + "║", "╚" + repeated("═", 78) + "╝"};
}

// The whole screen while the box is up: a 26-character text makes the box 30 wide, columns 25 to 54.
std::vector<std::string> expected_screen_text() {
    const std::string blank_row(80, ' ');
    const std::string left(25, ' ');
    std::vector<std::string> rows = expected_title_rows();
    rows.resize(25, blank_row);
    rows[10] = left + "╔" + repeated("═", 28) + "╗" + left;
    rows[11] = left + "║ " + ERROR_TEXT + " ║" + left;
    rows[12] = left + "║ Press Enter to continue... ║" + left;
    rows[13] = left + "╚" + repeated("═", 28) + "╝" + left;
    return rows;
}

// One letter per cell: 'b' blue on light grey (title bar, box), '.' black on blue (the cleared
// screen), '?' anything else. A blank cell's foreground cannot be seen, so only its background counts.
char colour_class(const Cell& cell) {
    bool blank = cell.glyph == " ";
    if (cell.background == WHITE && (blank || cell.foreground == BLUE)) return 'b';
    if (cell.background == BLUE && (blank || cell.foreground == BLACK)) return '.';
    return '?';
}

std::vector<std::string> colour_picture(const StyledScreen& screen) {
    std::vector<std::string> rows;
    for (int row = 0; row < screen.rows(); ++row) {
        std::string line;
        for (int column = 0; column < screen.columns(); ++column) line += colour_class(screen.at(column, row));
        rows.push_back(line);
    }
    return rows;
}

std::vector<std::string> expected_colour_picture() {
    std::vector<std::string> rows(25, std::string(80, '.'));
    for (int row = 0; row < 3; ++row) rows[row] = std::string(80, 'b');
    for (int row = 10; row < 14; ++row) rows[row] = std::string(25, '.') + std::string(30, 'b') + std::string(25, '.');
    return rows;
}

std::vector<std::string> text_rows(const StyledScreen& screen) {
    std::vector<std::string> rows;
    for (int row = 0; row < screen.rows(); ++row) rows.push_back(screen.row_text(row));
    return rows;
}

std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    return text;
}

class ConsoleDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed; end-to-end tests need it";
    }

    // Starts the program in a fresh pane whose title has been set first, so that giving the old
    // title back can be seen.
    void start_demo() {
        std::string set_title_then_run = std::string("printf '\\033]2;") + SHELL_TITLE + "\\033\\\\'; exec \"$0\"";
        session_ = std::make_unique<TmuxSession>(
            PaneOptions{.command = {"/bin/sh", "-c", set_title_then_run, CONSOLE_DEMO_BINARY},
                        .environment = {{"LC_ALL", "C.UTF-8"}}});
    }

    // Waits until the whole screen, text and colours, shows the box; keeps the last capture.
    bool box_is_shown() {
        const auto expected_text = expected_screen_text();
        const auto expected_colours = expected_colour_picture();
        return session_->wait_for([&] {
            screen_ = session_->capture_styled();
            return text_rows(*screen_) == expected_text && colour_picture(*screen_) == expected_colours;
        });
    }

    std::unique_ptr<TmuxSession> session_;
    std::optional<StyledScreen> screen_;
};

TEST_F(ConsoleDemoTest, ShowsTitleBarAndMessageBoxInTheirColours) {
    start_demo();
    ASSERT_TRUE(box_is_shown()) << "expected:\n"
                                << joined(expected_screen_text()) << joined(expected_colour_picture())
                                << "shown:\n"
                                << joined(text_rows(*screen_)) << joined(colour_picture(*screen_));
    EXPECT_EQ(session_->pane_title(), "Varnel");
    EXPECT_TRUE(session_->alternate_screen_on());
    EXPECT_FALSE(session_->cursor_visible());
    EXPECT_FALSE(session_->program_exit().has_value());
}

// However the program ends, the terminal is as it was before: main screen with its old content,
// cursor shown, keypad in normal mode, the line settings (echo, line editing, signal keys) and
// the old title back.
TEST_F(ConsoleDemoTest, TerminalIsGivenBackHoweverTheProgramEnds) {
    struct Case {
        const char* name;
        std::optional<int> signal;  // sent to the program; none means Enter is pressed
        std::optional<int> exit_status;
    };
    const Case cases[] = {
        {"Enter closes the box and the program exits 0", std::nullopt, 0},
        {"SIGTERM while the box waits", SIGTERM, std::nullopt},
        {"SIGHUP while the box waits", SIGHUP, std::nullopt},
    };
    for (const auto& c : cases) {
        start_demo();
        ASSERT_TRUE(box_is_shown()) << c.name << "\n" << session_->screen_dump();
        if (c.signal) {
            ASSERT_EQ(kill(session_->program_pid(), *c.signal), 0) << c.name;
        } else {
            session_->send_keys({"Enter"});
        }

        ASSERT_TRUE(session_->wait_for_exit()) << c.name << "\n" << session_->screen_dump();
        auto exit = session_->program_exit();
        // A signal ends the program with that signal's own status once the terminal is restored.
        EXPECT_EQ(exit->status, c.exit_status) << c.name;
        EXPECT_EQ(exit->signal, c.signal) << c.name;
        EXPECT_EQ(exit->terminal_after, exit->terminal_before) << c.name;
        for (const char* flag : {"echo", "icanon", "isig", "icrnl", "opost"}) {
            EXPECT_TRUE(exit->flag_on_after(flag)) << c.name << ": " << flag << " left off";
        }
        EXPECT_FALSE(session_->alternate_screen_on()) << c.name;
        EXPECT_TRUE(session_->cursor_visible()) << c.name;
        EXPECT_FALSE(session_->keypad_application_mode()) << c.name;
        EXPECT_EQ(session_->pane_title(), SHELL_TITLE) << c.name;
        EXPECT_EQ(session_->capture(), std::vector<std::string>(25)) << c.name << ": the shell's screen was not given back\n"
                                                                    << session_->screen_dump();
    }
}

}  // namespace
}  // namespace varnel::e2e
