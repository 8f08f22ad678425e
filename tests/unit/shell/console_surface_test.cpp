// Console set-up, cleared screen, title bar and message box, drawn into the memory console.
#include "shell/console_surface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_page.h"
#include "support/key_events.h"
#include "support/memory_console_fixture.h"
#include "platform/error_slot.h"

namespace varnel::shell {
using platform::clear_error;
using platform::error_slot_empty;
using platform::error_text;
using platform::ERROR_TEXT_MAX;
using platform::set_error;
using platform::set_error_format;
namespace {

using platform::InputKind;
using platform::KeyEvent;
using platform::Size;
using test::MemoryConsoleTest;

// The piece is a string because a frame character such as "═" takes several bytes in UTF-8, which
// std::string(count, char) cannot repeat. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// --- prepare_console ---

struct CodePageCase {
    unsigned before;
    unsigned after;
};

// The fixture already derives from the GoogleTest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class PrepareCodePage : public MemoryConsoleTest, public ::testing::WithParamInterface<CodePageCase> {};

// 866 becomes 1251 and 852 becomes 1250. Pages 437 and 850 are expected to stay as they are.
TEST_P(PrepareCodePage, SwitchesOemPagesToTheirWindowsTwins) {
    screen->set_reported_code_page(GetParam().before);
    prepare_console();
    EXPECT_EQ(screen->output_code_page(), GetParam().after);
    EXPECT_TRUE(screen->opened());
    EXPECT_EQ(screen->input_mode(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, PrepareCodePage,
                         ::testing::Values(CodePageCase{866, 1251}, CodePageCase{852, 1250},
                                           CodePageCase{437, 437}, CodePageCase{850, 850}));

// One starting size, the largest window the display allows, and the exact calls expected, in
// order. An empty list means that the geometry must not be touched.
struct GeometryCase {
    const char* name;
    Size buffer;
    Size largest;
    std::vector<std::string> calls;
};

class PrepareGeometry : public MemoryConsoleTest, public ::testing::WithParamInterface<GeometryCase> {};

// A console window may not be larger than its buffer. An 80x300 buffer therefore shrinks its
// window first, while a 40x25 buffer must grow first, as an 80-column window would not fit in it.
// Buffers that already have 2000 cells (80 x 25, 100 x 20, 40 x 50) are left alone. On a 70-column
// display the window ends at column 69, but the buffer still gets 80.
TEST_P(PrepareGeometry, SizesTheBufferInTheSafeOrder) {
    screen->set_reported_buffer_size(GetParam().buffer);
    screen->set_largest_window_size(GetParam().largest);
    prepare_console();
    EXPECT_EQ(screen->geometry_calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrepareGeometry,
    ::testing::Values(
        GeometryCase{"already_80x25", {80, 25}, {200, 60}, {}},
        GeometryCase{"2000_cells_100x20_left_alone", {100, 20}, {200, 60}, {}},
        GeometryCase{"2000_cells_40x50_left_alone", {40, 50}, {200, 60}, {}},
        GeometryCase{"larger_buffer_sets_window_first", {80, 300}, {200, 60}, {"window 0,0,79,24", "buffer 80x25"}},
        GeometryCase{"smaller_buffer_sets_buffer_first", {40, 25}, {200, 60}, {"buffer 80x25", "window 0,0,79,24"}},
        GeometryCase{"narrow_display_limits_the_window", {120, 40}, {70, 60}, {"window 0,0,69,24", "buffer 80x25"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- clear_screen and the title bar ---

using ConsoleSurface = MemoryConsoleTest;

TEST_F(ConsoleSurface, ClearScreenBlanksEveryCellAndHidesTheCursorKeepingItsSize) {
    // An unusual size of 40 percent, so that writing back some fixed size instead of the current
    // one would show in the last check.
    screen->set_cursor_info({.size_percent = 40, .visible = true});
    // Puts something on the screen to erase; on a blank screen the test would prove nothing.
    platform::write_text(*screen, {5, 5}, "text");
    clear_screen(ATTR_SCREEN);
    for (int row = 0; row < platform::SCREEN_ROWS; ++row) {
        EXPECT_EQ(screen->row_bytes(row), std::string(80, ' ')) << "row " << row;
        EXPECT_EQ(screen->row_attributes(row), std::vector<std::uint16_t>(80, ATTR_SCREEN));
    }
    EXPECT_EQ(screen->cursor_info(), (platform::CursorInfo{40, false}));
}

TEST_F(ConsoleSurface, TitleBarIsFramedWithTheNoticeEndingInColumn77) {
    draw_title_bar();
    // 78 bars and two corners fill the 80 columns.
    EXPECT_EQ(screen->row_text(0), "╔" + repeat("═", 78) + "╗");
    EXPECT_EQ(screen->row_text(2), "╚" + repeat("═", 78) + "╝");

    std::string notice(notice_text());
    // The frame, a blank and the 11-character title take 13 columns. The padding is 65 less the
    // notice's length, so the notice ends in column 77 whatever its length, and the blank and the
    // frame fill 78 and 79. A notice of more than 65 bytes would make the unsigned subtraction
    // wrap around.
    std::string expected_row1 = "║ Varnel v2.5" +
                                std::string(68 - 3 - notice.size(), ' ') + notice + " ║";
    EXPECT_EQ(screen->row_text(1), expected_row1);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(screen->row_attributes(row), std::vector<std::uint16_t>(80, ATTR_BAR));
    }
    EXPECT_EQ(screen->row_bytes(3), std::string(80, ' ')) << "the bar covers three rows only";
}

// --- show_error_box ---

using namespace test::keys;

// One error text with the box it must produce. The columns are counted from the left edge of the
// screen, prompt_column included.
struct BoxCase {
    const char* name;
    std::string error;
    int left;    // first column of the box
    int width;
    std::string shown;  // the text as it appears in the box
    int prompt_column;
};

class ErrorBox : public MemoryConsoleTest, public ::testing::WithParamInterface<BoxCase> {};

// Covers the input that is read and what remains on the screen afterwards. The look of the box
// itself is left to the next test.
TEST_P(ErrorBox, DrawsTheBoxAroundTheTextAndWaitsForEnter) {
    const BoxCase& c = GetParam();
    set_error(c.error);

    // Everything but the key-down of Enter is dropped; a record after Enter is left unread.
    screen->push_key(key(platform::VK_ESCAPE, 27));
    screen->push_key(key(platform::VK_SPACE, ' '));
    screen->push_input({InputKind::window_resized, {}});
    // The release of Enter comes before its press, so code that looks only at the key and not at
    // the direction would stop too early and leave two records unread.
    screen->push_key(released(key(platform::VK_RETURN, 13)));
    screen->push_key(key(platform::VK_RETURN, 13));
    screen->push_key(key('A', 'a'));

    // Draw a distinct background so that the box's extent shows.
    screen->fill_chars({0, 0}, '.', platform::SCREEN_CELLS);

    platform::MemoryConsole& con = *screen;
    show_error_box();

    EXPECT_EQ(con.pending_input(), 1u) << "reading stops at the key-down of Enter";
    EXPECT_TRUE(error_slot_empty());
    // The box's four rows are blanked over the full width, not just where the box stood. The dots
    // in rows 9 and 14 show that nothing beyond them is touched.
    for (int row = 10; row <= 13; ++row) {
        EXPECT_EQ(con.row_bytes(row), std::string(80, ' ')) << "row " << row;
        EXPECT_EQ(con.row_attributes(row), std::vector<std::uint16_t>(80, ATTR_SCREEN));
    }
    EXPECT_EQ(con.row_bytes(9), std::string(80, '.'));
    EXPECT_EQ(con.row_bytes(14), std::string(80, '.'));
}

TEST_P(ErrorBox, LayoutMatchesTheTextLength) {
    const BoxCase& c = GetParam();
    set_error(c.error);
    screen->fill_chars({0, 0}, '.', platform::SCREEN_CELLS);

    // The box is gone once show_error_box returns: take the picture when it first reads a key.
    struct Snapshot {
        std::vector<std::string> text;
        std::vector<std::vector<std::uint16_t>> attributes;
    } snapshot;
    // Called when the console is read, at which point the box is on the screen. Only the first
    // read is recorded, since a later one could find the rows changed. The hook refers to the
    // local snapshot, which outlives the call to show_error_box.
    screen->set_read_hook([&] {
        if (!snapshot.text.empty()) return;
        for (int row = 10; row <= 13; ++row) {
            snapshot.text.push_back(screen->row_text(row));
            snapshot.attributes.push_back(screen->row_attributes(row));
        }
    });
    screen->push_key(key(platform::VK_RETURN, 13));
    show_error_box();
    // The checks below index the rows directly, so a picture that was never taken has to end the
    // test here.
    ASSERT_EQ(snapshot.text.size(), 4u);

    // The dots on both sides prove the position and the width: 25 + 30 leaves 25 on the right for
    // the short text, 5 + 69 leaves 6 for the long one.
    const std::string outside_left(c.left, '.');
    const std::string outside_right(80 - c.left - c.width, '.');
    const int inner = c.width - 2;
    EXPECT_EQ(snapshot.text[0], outside_left + "╔" + repeat("═", inner) + "╗" + outside_right);
    // One blank comes before the text and the rest of the row is padded. With 10 characters in a
    // width of 30 the inner width is 28, leaving 17 blanks.
    std::string text_row = " " + c.shown + std::string(inner - 1 - c.shown.size(), ' ');
    EXPECT_EQ(snapshot.text[1], outside_left + "║" + text_row + "║" + outside_right);
    const std::string prompt = "Press Enter to continue...";
    // Turns the screen column into an offset behind the left frame: 27 - 25 - 1 = 1 for the narrow
    // box and 26 - 5 - 1 = 20 for the wide one. The prompt has 26 characters, so it sits in the
    // middle, with 1 or 21 blanks after it.
    int prompt_offset = c.prompt_column - c.left - 1;
    std::string prompt_row = std::string(prompt_offset, ' ') + prompt +
                             std::string(inner - prompt_offset - prompt.size(), ' ');
    EXPECT_EQ(snapshot.text[2], outside_left + "║" + prompt_row + "║" + outside_right);
    EXPECT_EQ(snapshot.text[3], outside_left + "╚" + repeat("═", inner) + "╝" + outside_right);
    for (const auto& attributes : snapshot.attributes) {
        for (int x = 0; x < 80; ++x) {
            bool in_box = x >= c.left && x < c.left + c.width;
            // Only the cells of the box are checked for colour; those beside it are covered by the
            // dots alone.
            if (in_box) EXPECT_EQ(attributes[x], ATTR_BAR) << "column " << x;
        }
    }
}

// The longest text shown in full: 65 characters and 4 columns of frame and margin give the width
// of 69. The 70-character row must come out the same. The narrowest box is set by the prompt, 26 +
// 4 = 30.
const std::string SIXTY_FIVE(65, 'e');

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorBox,
    ::testing::Values(
        BoxCase{"ten_characters", "0123456789", 25, 30, "0123456789", 27},
        BoxCase{"sixty_five_characters", SIXTY_FIVE, 5, 69, SIXTY_FIVE, 26},
        BoxCase{"seventy_characters_are_cut", SIXTY_FIVE + "fffff", 5, 69, SIXTY_FIVE, 26}),
    [](const auto& info) { return std::string(info.param.name); });

// A detail takes rows of its own under the text, broken at a blank to fit the screen; the box
// grows down by as many rows and all of them are blanked again.
TEST_F(ConsoleSurface, ADetailGetsRowsOfItsOwnUnderTheText) {
    // 65 characters, exactly as many as fit in one row, so the break must fall at the blank that
    // joins the two parts. That blank appears in neither row.
    const std::string first = "127.0.0.1:2034 is not a console server (it sent \"HTTP/1.1 400 Bad";
    const std::string second = "Request\\x0d\\x0a\")";
    set_error("Authorization failure");
    platform::set_error_detail(first + " " + second);
    screen->fill_chars({0, 0}, '.', platform::SCREEN_CELLS);
    std::vector<std::string> shown;
    screen->set_read_hook([&] {
        if (!shown.empty()) return;
        // Six rows are taken instead of four: frame, text, two rows of detail, prompt, frame.
        for (int row = 10; row <= 15; ++row) shown.push_back(screen->row_text(row));
    });
    screen->push_key(key(platform::VK_RETURN, 13));
    show_error_box();

    ASSERT_EQ(shown.size(), 6u);
    const int width = static_cast<int>(first.size()) + 4;
    const int left = (80 - width) / 2;
    // Builds a full screen row around a text. The left frame with its blank and the right frame
    // make up the 3 columns that are subtracted from the width.
    const auto inside = [&](const std::string& text) {
        return std::string(left, '.') + "║ " + text + std::string(width - 3 - text.size(), ' ') + "║" +
               std::string(80 - left - width, '.');
    };
    EXPECT_EQ(shown[1], inside("Authorization failure"));
    EXPECT_EQ(shown[2], inside(first));
    EXPECT_EQ(shown[3], inside(second));
    EXPECT_NE(shown[4].find("Press Enter to continue..."), std::string::npos);
    EXPECT_NE(shown[5].find("╚"), std::string::npos);
    // The detail must be cleared along with the error, or it would turn up under the next one.
    EXPECT_TRUE(platform::error_detail().empty()) << "the detail goes with its text";
    for (int row = 10; row <= 15; ++row) EXPECT_EQ(screen->row_bytes(row), std::string(80, ' ')) << "row " << row;
    EXPECT_EQ(screen->row_bytes(16), std::string(80, '.'));
}

TEST_F(ConsoleSurface, EmptySlotDrawsNothingAndReadsNoKey) {
    screen->fill_chars({0, 0}, '.', platform::SCREEN_CELLS);
    // The key is there to be left alone: if the function read any input without an error to show,
    // the count below would drop to 0.
    screen->push_key(key(platform::VK_RETURN, 13));
    show_error_box();
    EXPECT_EQ(screen->pending_input(), 1u);
    for (int row = 0; row < platform::SCREEN_ROWS; ++row) {
        EXPECT_EQ(screen->row_bytes(row), std::string(80, '.'));
    }
}

// The slot is shared state that outlives a test, so it is cleared at the start, between the steps
// and at the end. A set_error on a full slot is ignored, which keeps the first cause instead of
// its consequences.
TEST(ErrorSlot, FirstFailureWinsUntilCleared) {
    clear_error();
    set_error("first");
    set_error("second");
    EXPECT_EQ(error_text(), "first");
    clear_error();
    // The formatted variant fills the same slot, so it also needs the slot to be cleared first.
    set_error_format("Unable to initialize WinSock (%d)", 10091);
    EXPECT_EQ(error_text(), "Unable to initialize WinSock (10091)");
    clear_error();
    // An overlong text is cut to ERROR_TEXT_MAX, not refused.
    set_error(std::string(80, 'x'));
    EXPECT_EQ(error_text().size(), ERROR_TEXT_MAX);
    clear_error();
}

}  // namespace
}  // namespace varnel::shell
