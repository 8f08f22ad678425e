// The emulated screen's picture is kept up to date cell by cell from the emulator's damage reports:
// after any output, it must equal the picture of a fresh screen fed the same bytes at once.
#include "agent/server/terminal_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::agent {
namespace {

std::string numbered_lines(int count) {
    std::string text;
    for (int line = 0; line < count; ++line) text += "line " + std::to_string(line) + "\r\n";
    return text;
}

struct FeedCase {
    const char* name;
    std::vector<std::string> steps;  // fed one after the other, the picture taken after each
};

TEST(TerminalScreenPicture, FollowsEveryKindOfChangeAsAFreshScreenWouldShowIt) {
    const FeedCase cases[] = {
        {"text, then a cell changed in place", {"hello", "\x1b[1;2Ha"}},
        {"the screen scrolls", {numbered_lines(10), numbered_lines(40)}},
        {"a scroll region moves its rows", {numbered_lines(25), "\x1b[5;10r\x1b[10;1H\r\nnew\x1b[r"}},
        {"lines inserted and deleted", {numbered_lines(20), "\x1b[3;1H\x1b[2L", "\x1b[8;1H\x1b[3M"}},
        {"erasures", {numbered_lines(20), "\x1b[5;3H\x1b[K", "\x1b[2J"}},
        {"colours and attributes change without the text", {"\x1b[2;1Hplain", "\x1b[2;1H\x1b[1;31;44mplain\x1b[0m"}},
        {"the alternate screen and back", {numbered_lines(5), "\x1b[?1049h\x1b[Halt", "\x1b[?1049l"}},
        {"reverse video for the whole screen", {"text", "\x1b[?5h", "\x1b[?5l"}},
        {"the cursor hidden and moved", {"\x1b[?25l", "\x1b[7;9H\x1b[?25h"}},
        {"two changes far apart in one row", {numbered_lines(5), "\x1b[3;5Hab\x1b[3;70Hcd", "\x1b[3;40Hx"}},
        {"characters inserted, deleted and erased in a row",
         {numbered_lines(5), "\x1b[2;3H\x1b[4@", "\x1b[2;2H\x1b[3P", "\x1b[4;2H\x1b[5X"}},
        {"a wide character overwritten by halves", {"\x1b[1;10H\xe4\xb8\xad\xe6\x96\x87", "\x1b[1;11Hx", "\x1b[1;12Hy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalScreen stepped(nullptr);
        std::string so_far;
        for (const auto& step : c.steps) {
            stepped.feed(step);
            so_far += step;
            TerminalScreen fresh(nullptr);
            fresh.feed(so_far);
            ASSERT_EQ(stepped.picture(), fresh.picture()) << "after " << so_far.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace varnel::agent
