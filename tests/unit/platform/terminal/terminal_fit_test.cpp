// Fitting the grid to a smaller terminal: the hidden area, the request and the title's notice.
#include "platform/terminal/terminal_fit.h"

#include <gtest/gtest.h>

namespace varnel::platform {
namespace {

// The grid is 80 columns by 25 rows, and each dimension is counted separately, with a larger
// terminal hiding nothing. At 60x24 that gives 25 - 24 = 1 row and 80 - 60 = 20 columns, rows
// named first. An empty title also drops the " - " separator.
TEST(TerminalFit, TheTitleCountsWhatTheTerminalCannotShow) {
    struct Case {
        Size terminal;
        const char* title;
        const char* expected;
    };
    const Case cases[] = {
        {{80, 25}, "SRV: MAIN", "SRV: MAIN"},
        {{132, 50}, "SRV: MAIN", "SRV: MAIN"},
        {{80, 24}, "SRV: MAIN", "SRV: MAIN - 1 row hidden"},
        {{100, 20}, "SRV: MAIN", "SRV: MAIN - 5 rows hidden"},
        {{79, 25}, "SRV: MAIN", "SRV: MAIN - 1 column hidden"},
        {{60, 24}, "SRV: MAIN", "SRV: MAIN - 1 row, 20 columns hidden"},
        {{80, 24}, "", "1 row hidden"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title_with_hidden_area(c.title, hidden_area(c.terminal)), c.expected)
            << c.terminal.columns << "x" << c.terminal.rows;
    }
}

TEST(TerminalFit, TheRequestAsksForAtLeast80By25AndOnlyXtermsGetIt) {
    // The sequence carries rows before columns, the reverse of the order in Size.
    EXPECT_EQ(resize_request({80, 24}), "\x1b[8;25;80t");
    // Each dimension is raised on its own: 40 columns become 80, while 60 rows already exceed 25
    // and are kept.
    EXPECT_EQ(resize_request({40, 60}), "\x1b[8;60;80t");
    EXPECT_TRUE(terminal_takes_resize_request("xterm-256color"));
    // "tmux-256color" shares its suffix with the accepted name, so matching on "-256color" alone
    // would fail here.
    for (const char* name : {"tmux-256color", "screen", "linux", "vt100", "dumb"}) {
        EXPECT_FALSE(terminal_takes_resize_request(name)) << name;
    }
}

// The view's top row after one change, from where it was: a short terminal scrolls no further
// than it must, back up as well as down, and a kept box wins over the cursor.
TEST(TerminalFit, TheViewShowsTheCursorOrTheKeptBoxAndMovesNoFurtherThanItMust) {
    struct Case {
        const char* what;
        int previous_top;
        int rows;
        // Rows count from 0, so 24 is the grid's last row; nullopt stands for a hidden cursor.
        std::optional<int> cursor_row;
        std::optional<RowSpan> kept;
        // Scrolling down puts the cursor on the view's last row: with 20 rows and the cursor on
        // 24, the top is 24 - 20 + 1 = 5. Row 30 is first clamped to 24, so 24 rows give 1, not 7.
        int expected_top;
    };
    const Case cases[] = {
        {"cursor on the hidden last row", 0, 24, 24, std::nullopt, 1},
        {"cursor back at the top", 1, 24, 0, std::nullopt, 0},
        {"cursor in the middle stays put", 1, 24, 12, std::nullopt, 1},
        {"cursor hidden keeps the view", 1, 24, std::nullopt, std::nullopt, 1},
        {"twenty rows, cursor at the bottom", 0, 20, 24, std::nullopt, 5},
        {"twenty rows, cursor one row up from the view", 5, 20, 4, std::nullopt, 4},
        {"a box wins over the cursor", 5, 20, 24, RowSpan{2, 12}, 2},
        {"a box already in view stays put", 1, 24, 24, RowSpan{8, 19}, 1},
        {"a box taller than the terminal shows its top", 0, 5, 0, RowSpan{6, 19}, 6},
        {"the whole grid shown never scrolls", 0, 25, 24, std::nullopt, 0},
        {"a taller terminal never scrolls", 3, 40, 24, std::nullopt, 0},
        {"a row off the grid is clamped", 0, 24, 30, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view_top(c.previous_top, c.rows, c.cursor_row, c.kept), c.expected_top) << c.what;
    }
}

TEST(TerminalFit, TheStatusLineTakesTheRowBelowTheGridOnlyWhereThereIsOne) {
    // Row 25, counted from 0, lies directly under the grid, so at least 26 terminal rows are
    // needed.
    EXPECT_EQ(status_row({80, 26}), 25);
    // Spare height doesn't move the line to the terminal's bottom.
    EXPECT_EQ(status_row({120, 50}), 25);
    EXPECT_EQ(status_row({80, 25}), std::nullopt);
    EXPECT_EQ(status_row({80, 24}), std::nullopt);
}

}  // namespace
}  // namespace varnel::platform
