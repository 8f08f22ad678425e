// Fitting the grid to a smaller terminal: the hidden area, the request and the title's notice.
#include "platform/terminal/terminal_fit.h"

#include <gtest/gtest.h>

namespace varnel::platform {
namespace {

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
    EXPECT_EQ(resize_request({80, 24}), "\x1b[8;25;80t");
    EXPECT_EQ(resize_request({40, 60}), "\x1b[8;60;80t");
    EXPECT_TRUE(terminal_takes_resize_request("xterm-256color"));
    for (const char* name : {"tmux-256color", "screen", "linux", "vt100", "dumb"}) {
        EXPECT_FALSE(terminal_takes_resize_request(name)) << name;
    }
}

}  // namespace
}  // namespace varnel::platform
