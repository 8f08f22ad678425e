// Input box and exit confirmation: scripts of keys with the cells they leave and what they return.
#include "widgets/input_box.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/key_events.h"
#include "support/memory_console_fixture.h"
#include "widgets/exit_confirmation.h"

namespace varnel::widgets {
namespace {

using platform::KeyEvent;

using namespace test::keys;

// Keys are queued on an in-memory console, the real input box or exit dialog runs until a key ends
// it, and the tests then read back the return value, the cells, the cursor and what is left of the
// queue. Scripts are joined with the operator below, usually typed text followed by a closing key.
// Keys must be queued before the widget is called, because the call returns only when the widget
// is done. The exit dialog reports through the shared exit_confirmed flag, so its tests set that
// flag themselves.
std::vector<KeyEvent> operator+(std::vector<KeyEvent> a, const std::vector<KeyEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An empty result text and no result are different answers: Enter on an empty field gives "", Esc
// gives nullopt.
struct InputCase {
    const char* name;
    bool masked;
    std::vector<KeyEvent> keys;
    std::optional<std::string> result;
    std::string field;  // the 33 cells from the field's start
};

// The field is 32 characters plus one spare cell for the cursor, so 33 cells are compared. This
// constant stands above the case table because namespace-scope objects of one file are initialised
// in order of definition.
const std::string BLANK_FIELD(33, ' ');
// The text may be at most 33 bytes long: the subtraction is unsigned and would wrap to a huge
// padding length.
std::string field_of(const std::string& shown) { return shown + std::string(33 - shown.size(), ' '); }

// The repeat counts can be followed by hand: a three times and b once give "aaab", and Backspace
// with a count of 3 leaves "a". For the length limit, 33 x are typed, 32 are kept and one
// Backspace leaves 31. Had the extra x been stored unseen, 32 would remain.
const InputCase INPUT_CASES[] = {
    {"typed text is echoed and returned", false, text("srv1") + std::vector{ENTER}, "srv1", field_of("srv1")},
    {"masked text shows stars and returns the real characters", true, text("pw") + std::vector{ENTER}, "pw",
     field_of("**")},
    {"Enter on an empty field returns an empty text", false, {ENTER}, "", BLANK_FIELD},
    {"Esc returns none even after typing", false, text("abc") + std::vector{ESCAPE}, std::nullopt, field_of("abc")},
    {"the 33rd character is dropped and Backspace removes the 32nd", false,
     text(std::string(33, 'x')) + std::vector{BACKSPACE, ENTER}, std::string(31, 'x'), field_of(std::string(31, 'x'))},
    {"a repeat count types and erases several times", false,
     std::vector{typed('a', 3), typed('b'), key(platform::VK_BACK, 8, 0, 3), ENTER}, "a", field_of("a")},
    {"a repeat count of 0 does nothing", false, std::vector{typed('a', 0), ENTER}, "", BLANK_FIELD},
    {"Backspace on an empty field does nothing", false, std::vector{BACKSPACE, typed('q'), ENTER}, "q", field_of("q")},
    {"control and high characters, arrows, Delete and Tab are not accepted", false,
     std::vector{key(0, 200), key(0, 127), key(platform::VK_LEFT), key(platform::VK_DELETE), key(platform::VK_TAB, 9),
                 typed('k'), ENTER},
     "k", field_of("k")},
    {"Enter ends the event: its other repetitions are not used", false,
     std::vector{typed('z'), key(platform::VK_RETURN, 13, 0, 2)}, "z", field_of("z")},
    {"key releases and other records are skipped", false,
     std::vector{KeyEvent{.key_down = false, .virtual_key = 'A', .ascii_char = 'a'}, typed('b'), ENTER}, "b",
     field_of("b")},
};

class InputBoxTest : public test::MemoryConsoleTest {};

// What the box returned, as a plain text for comparing.
std::optional<std::string> text_of(const std::optional<platform::SecretText>& typed) {
    if (!typed) return std::nullopt;
    return std::string(typed->view());
}

// This works on bytes in the console's own code page, where one byte is one cell. In the UTF-8 of
// row_text a frame character takes several bytes and the columns would not match.
std::string cells(platform::MemoryConsole& console, int x, int y, int count) {
    return console.row_bytes(y).substr(static_cast<std::size_t>(x), static_cast<std::size_t>(count));
}

// The password box: " Password: " at column 16, row 10, 32 characters, box to column 61.
TEST_F(InputBoxTest, KeyScriptsLeaveTheFieldAndResult) {
    for (const InputCase& c : INPUT_CASES) {
        SCOPED_TRACE(c.name);
        for (const KeyEvent& key : c.keys) screen->push_key(key);
        // When the script runs out the console goes on supplying Esc, so a box that missed its
        // Enter ends with a wrong result and does not wait for input.
        screen->set_input_exhausted_record(platform::key_record(ESCAPE));
        EXPECT_EQ(text_of(input_box(" Password: ", 16, 10, 32, c.masked)), c.result);
        // The field starts at column 28: the box at 16, one cell of frame and 11 cells of prompt.
        // The text row is one below the top edge at row 10.
        EXPECT_EQ(cells(*screen, 28, 11, 33), c.field);
        // Nothing may be left over, or the remaining keys would be read by the next case.
        EXPECT_EQ(screen->pending_input(), 0u);
    }
}

TEST_F(InputBoxTest, DrawsTheFramePromptAndCursor) {
    for (const KeyEvent& key : text("hi") + std::vector{ENTER}) screen->push_key(key);
    // The cursor starts hidden with an unusual size, to show that the box makes it visible and
    // leaves the size alone.
    screen->set_cursor_info({.size_percent = 40, .visible = false});
    EXPECT_EQ(text_of(input_box(" Enter hostname or IP address: ", 3, 10, 40, false)), "hi");

    // 31 prompt cells, 40 field cells and one spare cell for the cursor: 74 wide, to column 76.
    std::string top = "   ╔";
    // The line is appended piece by piece because "═" is several bytes in UTF-8 and cannot be
    // given to the fill constructor as one char.
    for (int i = 0; i < 72; ++i) top += "═";
    EXPECT_EQ(screen->row_text(10), top + "╗   ");
    EXPECT_EQ(screen->row_text(11), "   ║ Enter hostname or IP address: hi" + std::string(39, ' ') + "║   ");
    // 188 is the lower right corner in code page 437, here at column 76 and two rows below the
    // top.
    EXPECT_EQ(screen->cell({76, 12}).byte, 188);
    EXPECT_EQ(screen->cell({3, 11}).attribute, 0x1E);
    EXPECT_EQ(screen->cell({35, 11}).attribute, 0x1F);  // typed
    EXPECT_EQ(screen->cell({40, 11}).attribute, 0x1E);  // not yet typed
    // The field starts at 3 + 1 + 31 = 35, so after two characters the cursor stands at 37.
    EXPECT_EQ(screen->cursor_position(), (platform::Coord{37, 11}));
    EXPECT_EQ(screen->cursor_info(), (platform::CursorInfo{.size_percent = 40, .visible = true}));
}

class ExitDialogTest : public test::MemoryConsoleTest {};

// The flag is given before and after, since leaving it alone and setting it to 0 look the same
// when it starts at 0.
struct ExitCase {
    const char* name;
    std::vector<KeyEvent> keys;
    int confirmed_before;
    int confirmed_after;
};

// Yes is selected at the start, so Enter at once confirms. After y, an n does not move the choice
// to No until Backspace has taken the y back. The Esc case starts at 1 to show that cancelling
// does not clear a flag already set.
const ExitCase EXIT_CASES[] = {
    {"Enter at once confirms", {ENTER}, 0, 1},
    {"Down then Enter leaves the flag as it was", {key(platform::VK_DOWN), ENTER}, 0, 0},
    {"n then Enter declines", {typed('n'), ENTER}, 0, 0},
    {"Esc leaves the flag as it was, set or not", {ESCAPE}, 1, 1},
    {"y then n keeps Yes selected", {typed('y'), typed('n'), ENTER}, 0, 1},
    {"Backspace after y lets n select No", {typed('y'), BACKSPACE, typed('n'), ENTER}, 0, 0},
    {"Insert does nothing here", {key(platform::VK_INSERT), ENTER}, 0, 1},
};

TEST_F(ExitDialogTest, AnswersSetTheFlagOnlyOnYes) {
    for (const ExitCase& c : EXIT_CASES) {
        SCOPED_TRACE(c.name);
        for (const KeyEvent& key : c.keys) screen->push_key(key);
        screen->set_input_exhausted_record(platform::key_record(ESCAPE));
        // The flag outlives the dialog, and a case that confirmed leaves it at 1, so every case
        // sets its own start value.
        exit_confirmed.store(c.confirmed_before);
        exit_dialog();
        EXPECT_EQ(exit_confirmed.load(), c.confirmed_after);
        EXPECT_EQ(screen->pending_input(), 0u);
    }
    // The last case leaves the flag at 1; it is cleared so that later tests in the same process do
    // not start with a confirmed exit.
    exit_confirmed.store(0);
}

TEST_F(ExitDialogTest, ShowsYesAndNoOnRowsTenToFifteen) {
    // Esc is queued first so that the dialog returns; what it drew is still in the console's cells
    // afterwards.
    screen->push_key(ESCAPE);
    exit_dialog();
    EXPECT_EQ(screen->row_text(9), std::string(80, ' '));
    // 201 and 188 are the upper left and lower right corners in code page 437. Together with the
    // blank row 9 they fix the box at columns 25 to 54 and rows 10 to 15.
    EXPECT_EQ(screen->cell({25, 10}).byte, 201);
    EXPECT_EQ(screen->cell({54, 15}).byte, 188);
    EXPECT_EQ(screen->row_bytes(11).substr(25, 18), "\xBA  Exit Varnel?   ");
    EXPECT_EQ(screen->row_bytes(13).substr(27, 5), "\xB3Yes ");
    // Column 28 is the first letter of the entry. The two attributes differ because Yes is the
    // selected entry and No is not, which is why Enter at once confirms.
    EXPECT_EQ(screen->cell({28, 13}).attribute, 0x71);
    EXPECT_EQ(screen->row_bytes(14).substr(27, 5), "\xB3No  ");
    EXPECT_EQ(screen->cell({28, 14}).attribute, 0x1F);
}

}  // namespace
}  // namespace varnel::widgets
