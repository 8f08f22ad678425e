// List box: the picture it draws, and scripts of keys with the selection, scrolling and
// type-ahead they must leave.
#include "widgets/list_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/key_events.h"
#include "support/memory_console_fixture.h"

namespace varnel::widgets {
namespace {

using platform::KeyEvent;

using namespace test::keys;

// Feeds keys to a list box and compares the results it returns, where its selection and scrolling
// end up, and what it draws. The constants come first: keys and item lists that a table of scripts
// is built from. One test replays each script on a new list from make_list and checks the outcome
// as a State; the others press keys, draw or move directly and read the console back through the
// fixture's screen. No list is shared between scripts, so their order does not matter.
const KeyEvent UP = key(platform::VK_UP);
const KeyEvent DOWN = key(platform::VK_DOWN);
const KeyEvent PAGE_UP = key(platform::VK_PRIOR);
const KeyEvent PAGE_DOWN = key(platform::VK_NEXT);
const KeyEvent HOME = key(platform::VK_HOME);
const KeyEvent END = key(platform::VK_END);
const KeyEvent INSERT = key(platform::VK_INSERT);
// The keypad keys carry both a key code and a digit. The scripts expect the code to decide for 0,
// 3 and 8 (Insert, Page Down, Up) and the digit to decide for 4.
const KeyEvent KEYPAD_0 = key(96, '0');
const KeyEvent KEYPAD_8 = key(104, '8');  // Num Lock on: navigation
const KeyEvent KEYPAD_3 = key(99, '3');
const KeyEvent KEYPAD_4 = key(100, '4');  // Num Lock on: a character
const KeyEvent F5 = key(platform::VK_F1 + 4);

// The numbers are not padded, so with 20 items ITEM1 is also the start of ITEM10 to ITEM19: typing
// ITEM1 stops at index 1, and a further 9 moves on to index 19.
std::vector<std::string> numbered(int count) {
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i) items.push_back("ITEM" + std::to_string(i));
    return items;
}

const std::vector<std::string> TWENTY = numbered(20);
// BETA and BRAVO share their first letter, so B stops at index 1 and only BR reaches index 2.
const std::vector<std::string> GREEK = {"ALPHA", "BETA", "BRAVO"};
const std::vector<std::string> NONE = {};
const std::vector<std::string> ONE = {"ONLY"};

// The defaulted comparison covers every member, so one added here is checked too and belongs in
// the output operator below.
struct State {
    std::uint32_t selected;
    std::uint32_t first_visible;
    std::string typeahead;
    bool operator==(const State&) const = default;
};

// GoogleTest prints a State through this operator when a comparison fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& out, const State& s) {
    return out << "{selected " << s.selected << ", first " << s.first_visible << ", typed \"" << s.typeahead << "\"}";
}

struct ScriptCase {
    const char* name;
    const std::vector<std::string>* items;
    // One more than the number of items shown: height 10 shows 9 items, so the last page of 20
    // starts at item 11.
    std::uint32_t height;
    std::vector<KeyEvent> keys;
    std::vector<ListResult> results;  // one per key
    State after;
};

// Each script starts with item 0 selected and at the top. Page Down moves both the selection and
// the view by 9, but the view stops at 11: from {0, 0} to {9, 9}, then {18, 11}, then {19, 11}.
// The key constants are copied in here, so they must be defined above the table.
const ScriptCase SCRIPTS[] = {
    {"Page Down scrolls a page at a time and stops at the last page", &TWENTY, 10,
     {PAGE_DOWN}, {LIST_HANDLED}, {9, 9, ""}},
    {"a second Page Down shows items 11 to 19", &TWENTY, 10,
     {PAGE_DOWN, PAGE_DOWN}, {LIST_HANDLED, LIST_HANDLED}, {18, 11, ""}},
    {"a third Page Down selects the last item without scrolling", &TWENTY, 10,
     {PAGE_DOWN, PAGE_DOWN, PAGE_DOWN}, {LIST_HANDLED, LIST_HANDLED, LIST_HANDLED}, {19, 11, ""}},
    {"Down from the last visible row scrolls by one", &TWENTY, 10,
     {DOWN, DOWN, DOWN, DOWN, DOWN, DOWN, DOWN, DOWN, DOWN},
     std::vector<ListResult>(9, LIST_HANDLED), {9, 1, ""}},
    {"End then Page Up and Home", &TWENTY, 10,
     {END, PAGE_UP, HOME}, {LIST_HANDLED, LIST_HANDLED, LIST_HANDLED}, {0, 0, ""}},
    {"Page Up from the last item scrolls back by the same page", &TWENTY, 10,
     {END, PAGE_UP}, {LIST_HANDLED, LIST_HANDLED}, {10, 2, ""}},
    {"Up on the first item and Down on the last change nothing", &TWENTY, 10,
     {UP, END, DOWN}, {LIST_HANDLED, LIST_HANDLED, LIST_HANDLED}, {19, 11, ""}},
    {"keypad 8 and keypad 3 navigate with Num Lock on", &TWENTY, 10,
     {KEYPAD_3, KEYPAD_8}, {LIST_HANDLED, LIST_HANDLED}, {8, 8, ""}},
    {"an empty list: Enter and navigation only redraw", &NONE, 10,
     {ENTER, DOWN, END, PAGE_DOWN, typed('a'), BACKSPACE}, std::vector<ListResult>(6, LIST_HANDLED), {0, 0, ""}},
    {"one item: every move stays on it", &ONE, 10,
     {DOWN, PAGE_DOWN, END, UP, ENTER}, {LIST_HANDLED, LIST_HANDLED, LIST_HANDLED, LIST_HANDLED, LIST_CHOSEN},
     {0, 0, ""}},
    {"type-ahead narrows from B to BR and Backspace searches again from the top", &GREEK, 10,
     {typed('b'), typed('r'), BACKSPACE}, {LIST_HANDLED, LIST_HANDLED, LIST_HANDLED}, {1, 0, "B"}},
    {"typed letters select and are kept in upper case", &GREEK, 10,
     {typed('b'), typed('r')}, {LIST_HANDLED, LIST_HANDLED}, {2, 0, "BR"}},
    {"a letter that matches nothing changes nothing", &GREEK, 10,
     {typed('b'), typed('x'), typed('q')}, {LIST_HANDLED, LIST_HANDLED, LIST_HANDLED}, {1, 0, "B"}},
    {"Backspace with no typed text selects the first item", &GREEK, 10,
     {END, BACKSPACE}, {LIST_HANDLED, LIST_HANDLED}, {0, 0, ""}},
    {"a continuation searches only from the selection down", &GREEK, 10,
     {typed('b'), typed('e'), typed('t'), typed('a'), typed('x')},
     std::vector<ListResult>(5, LIST_HANDLED), {1, 0, "BETA"}},
    {"navigation empties the typed text", &GREEK, 10,
     {typed('b'), DOWN}, {LIST_HANDLED, LIST_HANDLED}, {2, 0, ""}},
    {"Enter, Esc and Insert keep the typed text", &GREEK, 10,
     {typed('b'), ENTER, ESCAPE, INSERT, KEYPAD_0}, {LIST_HANDLED, LIST_CHOSEN, LIST_CANCEL, LIST_INSERT, LIST_INSERT},
     {1, 0, "B"}},
    {"keypad 4 types the character 4", &TWENTY, 10, {KEYPAD_4}, {LIST_HANDLED}, {0, 0, ""}},
    {"a type-ahead jump far down scrolls the selection into view", &TWENTY, 10,
     {typed('i'), typed('t'), typed('e'), typed('m'), typed('1'), typed('9')},
     std::vector<ListResult>(6, LIST_HANDLED), {19, 11, "ITEM19"}},
    {"keys without a printable character are ignored", &GREEK, 10,
     {F5, key(platform::VK_LEFT), key(0, 200), key(0, 127)}, std::vector<ListResult>(4, LIST_IGNORED), {0, 0, ""}},
};

class ListBoxTest : public test::MemoryConsoleTest {};

ListBox make_list(const std::vector<std::string>& items, std::uint32_t height) {
    ListBox list{.title = "  Pick", .column = 20, .row = 8, .width = 40, .height = height};
    list.items.assign(items.begin(), items.end());
    return list;
}

TEST_F(ListBoxTest, KeyScriptsLeaveTheSelectionScrollingAndTypedText) {
    for (const ScriptCase& c : SCRIPTS) {
        SCOPED_TRACE(c.name);
        ListBox list = make_list(*c.items, c.height);
        std::vector<ListResult> results;
        for (const KeyEvent& key : c.keys) results.push_back(list_box_key(list, key));
        EXPECT_EQ(results, c.results);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ((State{list.selected, list.first_visible, list.typeahead}), c.after);
        // An empty list has no selected item that could be out of view.
        if (list_box_count(list) > 0) EXPECT_FALSE(selection_hidden(list));
    }
}

TEST_F(ListBoxTest, OnlyHandledKeysRedraw) {
    const std::pair<KeyEvent, bool> keys[] = {
        {ENTER, false}, {ESCAPE, false}, {INSERT, false}, {F5, false}, {DOWN, true}, {typed('z'), true},
    };
    for (const auto& [key, redraws] : keys) {
        ListBox list = make_list(GREEK, 10);
        // Drawing sets the console title to Varnel, so a title that is no longer this marker shows
        // that the key caused a redraw. The letter z matches no item and must still redraw.
        screen->set_title("untouched");
        list_box_key(list, key);
        EXPECT_EQ(screen->title() == "Varnel", redraws) << "virtual key " << key.virtual_key;
    }
}

// The rows of a 12-wide box at column 2: borders, title, arrows, thin bar, the items.
std::string box_row(const std::string& inside) { return "  " + inside + std::string(80 - 2 - 12, ' '); }

TEST_F(ListBoxTest, DrawsFrameTitleArrowsSelectionBarAndCursor) {
    const std::vector<std::string> items = {"ALPHA", "BETA", "BRAVO-LONG-NAME", "DELTA", "ECHO"};
    ListBox list{.title = " A title too long", .column = 2, .row = 3, .width = 12, .height = 4};
    list.items.assign(items.begin(), items.end());
    list_box_key(list, DOWN);
    list_box_key(list, DOWN);
    list_box_key(list, DOWN);  // DELTA selected, BETA to DELTA shown
    // DELTA is already selected, so this letter moves nothing; it only adds a typed character,
    // which shifts the cursor.
    list_box_key(list, typed('d'));

    const std::vector<std::string> expected = {
        box_row("╔══════════╗"),
        box_row("║ A title t║"),
        box_row("╠══════════╣"),
        box_row("║▲│BETA    ║"),
        box_row("║ │BRAVO-LO║"),
        box_row("║▼│DELTA   ║"),
        box_row("╚══════════╝"),
    };
    // The frame begins two rows above the list's row 3, with the border at 1 and the title at 2;
    // the items fill rows 4 to 6.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(screen->row_text(1 + k), expected[k]) << "row " << 1 + k;

    const std::uint16_t F = 0x1E, I = 0x1F, S = 0x71;
    auto attributes = [&](int row) {
        // Cuts out the box's own 12 cells, columns 2 to 13.
        auto all = screen->row_attributes(row);
        return std::vector<std::uint16_t>(all.begin() + 2, all.begin() + 14);
    };
    EXPECT_EQ(attributes(1), std::vector<std::uint16_t>(12, F));
    EXPECT_EQ(attributes(2), std::vector<std::uint16_t>(12, F));
    EXPECT_EQ(attributes(4), (std::vector<std::uint16_t>{F, I, I, I, I, I, I, I, I, I, I, F}));
    // The selection bar covers only the 8 text cells; the arrow and thin bar keep the colour of
    // the other rows.
    EXPECT_EQ(attributes(6), (std::vector<std::uint16_t>{F, I, I, S, S, S, S, S, S, S, S, F}));
    // Column 2, plus 3 for border, arrow and thin bar, plus 1 for the typed letter; row 6 is
    // DELTA's.
    EXPECT_EQ(screen->cursor_position(), (platform::Coord{2 + 3 + 1, 6}));
    EXPECT_EQ(screen->title(), "Varnel");
}

TEST_F(ListBoxTest, AnEmptyListHasNoBarNoArrowsAndBlankRows) {
    ListBox list{.title = "T", .column = 2, .row = 3, .width = 12, .height = 4};
    list_box_draw(list);
    EXPECT_EQ(screen->row_text(4), box_row("║ │        ║"));
    EXPECT_EQ(screen->row_text(6), box_row("║ │        ║"));
    for (int row = 4; row <= 6; ++row) {
        auto all = screen->row_attributes(row);
        EXPECT_EQ(std::count(all.begin(), all.end(), 0x71), 0) << "row " << row;
    }
    // With nothing typed the cursor stands at the first text column, 2 + 3, of the first item row.
    EXPECT_EQ(screen->cursor_position(), (platform::Coord{5, 4}));
}

// The arrows show exactly when an item is scrolled away above or below.
TEST_F(ListBoxTest, ArrowsFollowTheEdgesOfTheView) {
    struct Edge { std::uint32_t first; std::uint32_t selected; bool up; bool down; };
    // Three of the five items fit, so the view can start at 0, 1 or 2. Starting at 1 hides item 0
    // above and item 4 below, which needs both arrows.
    const Edge edges[] = {{0, 0, false, true}, {1, 3, true, true}, {2, 4, true, false}};
    const std::vector<std::string> five = numbered(5);
    for (const Edge& e : edges) {
        ListBox list{.title = "T", .first_visible = e.first, .selected = e.selected, .column = 2, .row = 3,
                     .width = 12, .height = 4};
        list.items.assign(five.begin(), five.end());
        list_box_draw(list);
        EXPECT_EQ(screen->cell({3, 4}).byte, e.up ? 30 : ' ') << "first " << e.first;
        EXPECT_EQ(screen->cell({3, 6}).byte, e.down ? 31 : ' ') << "first " << e.first;
    }
}

// A jump scrolls by as much as it moves, but never past the page that ends with the last item.
TEST_F(ListBoxTest, MoveToScrollsNoFurtherThanTheLastPageAndNoneStays) {
    ListBox list = make_list(TWENTY, 10);
    // The selection moves by 12, and scrolling by as much would start the view at 12; it is held
    // at 11, where the last page begins.
    list_box_move_to(list, 12);
    EXPECT_EQ((State{list.selected, list.first_visible, ""}), (State{12, 11, ""}));
    list_box_move_to(list, LIST_NO_INDEX);
    EXPECT_EQ((State{list.selected, list.first_visible, ""}), (State{12, 11, ""}));
}

}  // namespace
}  // namespace varnel::widgets
