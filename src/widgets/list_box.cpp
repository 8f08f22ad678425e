// Framed, scrollable list with type-ahead, drawn cell by cell.
#include "widgets/list_box.h"

#include <algorithm>

#include "platform/check.h"
#include "platform/console.h"
#include "widgets/console_style.h"

namespace varnel::widgets {
namespace {

using platform::Coord;
using platform::KeyEvent;

constexpr std::string_view LIST_TITLE = "Varnel";
constexpr std::uint8_t BLANK = ' ';

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool printable(std::uint8_t c) { return c >= 32 && c <= 126; }

bool starts_with_ignoring_case(std::string_view item, std::string_view prefix) {
    if (item.size() < prefix.size()) return false;
    return std::ranges::equal(item.substr(0, prefix.size()), prefix,
                              [](char a, char b) { return upper(a) == upper(b); });
}

// The text cut or padded with blanks to exactly `width` bytes.
std::string fitted(std::string_view text, std::uint32_t width) {
    std::string cells(text.substr(0, width));
    cells.resize(width, static_cast<char>(BLANK));
    return cells;
}

// The span borrows the string's storage, so it must not be kept longer than the string it was made
// from.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int frame_width(const ListBox& list) { return static_cast<int>(list.width); }

// One byte stands for one cell, so the string's length is also the number of cells coloured. The
// attribute covers the whole row, so different colours for single cells have to be filled in
// afterwards.
void draw_row(Coord at, const std::string& cells, std::uint16_t attribute) {
    platform::Console& console = platform::console();
    console.write_chars(at, as_bytes(cells));
    console.fill_attribute(at, attribute, static_cast<int>(cells.size()));
}

// `k` counts from the first row under the separator. With a width of 20, cell 0 is the left
// border, cell 1 is kept for an arrow, cell 2 is the thin line, cells 3 to 18 hold 16 characters
// of the item and cell 19 is the right border.
void draw_item_row(const ListBox& list, std::uint32_t k) {
    const Coord at{list.column, list.row + 1 + static_cast<int>(k)};
    const std::uint32_t index = list.first_visible + k;
    // Rows past the last item are still drawn, with blank text, so they cover what stood there
    // before.
    const std::string_view item = index < list_box_count(list) ? list.items[index] : std::string_view();

    std::string cells = frame_row(frame_width(list), BOX_VERTICAL, BLANK, BOX_VERTICAL);
    cells[2] = static_cast<char>(BOX_THIN_VERTICAL);
    cells.replace(3, list.width - 4, fitted(item, list.width - 4));
    draw_row(at, cells, ATTR_INTERIOR);
    platform::console().fill_attribute(at, ATTR_FRAME, 1);
    platform::console().fill_attribute({at.x + static_cast<int>(list.width) - 1, at.y}, ATTR_FRAME, 1);
}

// Writes the glyph without touching the attribute. It has to follow draw_item_row, which puts a
// blank in this cell.
void draw_arrow(const ListBox& list, int item_row, std::uint8_t arrow) {
    const std::uint8_t cell[] = {arrow};
    platform::console().write_chars({list.column + 1, list.row + 1 + item_row}, cell);
}

// Relies on first_visible <= selected, because the unsigned difference would wrap otherwise.
int selected_row(const ListBox& list) { return static_cast<int>(list.selected - list.first_visible); }

// --- the keys ---

// Every navigation key first empties the type-ahead text.
using Move = void (*)(ListBox&);

// The smaller value keeps the unsigned selection from going below 0: with height 6 and item 3
// selected, the move is min(5, 3) = 3, to the top.
void move_page_up(ListBox& list) { list_box_move_up(list, std::min(list.height - 1, list.selected)); }

// On an empty list count - selected - 1 wraps to a huge number, which does no harm because
// list_box_move_down returns before using it. The same holds for move_end and move_line_down.
void move_page_down(ListBox& list) {
    list_box_move_down(list, std::min(list.height - 1, list_box_count(list) - list.selected - 1));
}

void move_end(ListBox& list) { list_box_move_down(list, list_box_count(list) - list.selected - 1); }

void move_home(ListBox& list) { list_box_move_up(list, list.selected); }

void move_line_up(ListBox& list) { list_box_move_up(list, std::min(list.selected, 1u)); }

void move_line_down(ListBox& list) {
    list_box_move_down(list, std::min(list_box_count(list) - list.selected - 1, 1u));
}

struct NavigationKey {
    std::uint16_t main_key;
    std::uint16_t keypad_key;  // what the keypad sends with Num Lock on
    Move move;
};

constexpr NavigationKey NAVIGATION_KEYS[] = {
    {platform::VK_PRIOR, 105, move_page_up},     // keypad 9
    {platform::VK_NEXT, 99, move_page_down},     // keypad 3
    {platform::VK_END, 97, move_end},            // keypad 1
    {platform::VK_HOME, 103, move_home},         // keypad 7
    {platform::VK_UP, 104, move_line_up},        // keypad 8
    {platform::VK_DOWN, 98, move_line_down},     // keypad 2
};

constexpr std::uint16_t KEYPAD_0 = 96;

const NavigationKey* navigation_key(std::uint16_t virtual_key) {
    for (const NavigationKey& key : NAVIGATION_KEYS) {
        if (key.main_key == virtual_key || key.keypad_key == virtual_key) return &key;
    }
    return nullptr;
}

// The first item from `from` on that starts with `prefix`, ignoring case, or LIST_NO_INDEX.
std::uint32_t find_prefix(const ListBox& list, std::uint32_t from, std::string_view prefix) {
    for (std::uint32_t i = from; i < list_box_count(list); ++i) {
        if (starts_with_ignoring_case(list.items[i], prefix)) return i;
    }
    return LIST_NO_INDEX;
}

ListResult handled(const ListBox& list) {
    list_box_draw(list);
    return LIST_HANDLED;
}

// With ALPHA, BRAVO and BETA, typing B selects BRAVO and then E selects BETA; Backspace leaves "B"
// and goes back to BRAVO. Once no text is left, the selection goes to the first item.
ListResult backspace(ListBox& list) {
    if (!list.typeahead.empty()) list.typeahead.pop_back();
    // Searched from the top again, so a shorter prefix may find an earlier item.
    list_box_move_to(list, list.typeahead.empty() ? 0 : find_prefix(list, 0, list.typeahead));
    return handled(list);
}

// A letter that leads to no match is dropped: text and selection stay as they were, so the next
// letter still extends the last prefix that matched. The search includes the selected item, which
// therefore stays selected while it fits.
ListResult type_ahead(ListBox& list, char typed) {
    const char c = upper(typed);
    if (list.typeahead.size() < list.width) {
        // A first letter searches the whole list; a continuation only from the selection down.
        const std::uint32_t from = list.typeahead.empty() ? 0 : list.selected;
        const std::string wanted = list.typeahead + c;
        const std::uint32_t found = find_prefix(list, from, wanted);
        if (found != LIST_NO_INDEX) {
            list_box_move_to(list, found);
            list.typeahead += c;
        }
    }
    return handled(list);
}

}  // namespace

std::uint32_t list_box_count(const ListBox& list) { return static_cast<std::uint32_t>(list.items.size()); }

void list_box_draw(const ListBox& list) {
    // The drawing below subtracts 4 and 2 from the unsigned width, which would wrap for a narrower
    // box.
    VARNEL_CHECK(list.width >= 4 && list.height >= 1);
    platform::Console& console = platform::console();
    console.set_title(LIST_TITLE);

    const int x = list.column;
    const int y = list.row;
    // The box takes height + 3 rows. With row 12 and height 3 they are 10 to 15: top border,
    // title, separator, two items and bottom border.
    console.keep_in_view(platform::RowSpan{y - 2, y + static_cast<int>(list.height)});
    draw_row({x, y - 2}, frame_row(frame_width(list), BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT),
             ATTR_FRAME);
    std::string title_row = frame_row(frame_width(list), BOX_VERTICAL, BLANK, BOX_VERTICAL);
    title_row.replace(1, list.width - 2, fitted(list.title, list.width - 2));
    draw_row({x, y - 1}, title_row, ATTR_FRAME);
    draw_row({x, y}, frame_row(frame_width(list), BOX_TEE_LEFT, BOX_HORIZONTAL, BOX_TEE_RIGHT), ATTR_FRAME);
    for (std::uint32_t k = 0; k + 1 < list.height; ++k) draw_item_row(list, k);
    draw_row({x, y + static_cast<int>(list.height)},
             frame_row(frame_width(list), BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT), ATTR_FRAME);

    // Painted after the item rows, which would reset its colour. An empty list has no selection to
    // mark.
    if (list_box_count(list) > 0) {
        console.fill_attribute({x + 3, y + 1 + selected_row(list)}, ATTR_BAR, static_cast<int>(list.width) - 4);
    }
    if (list.first_visible > 0) draw_arrow(list, 0, ARROW_UP);
    // With height 6 and first_visible 2, items 2 to 6 are shown, so the arrow appears from a count
    // of 8 on.
    if (list.first_visible + list.height - 1 < list_box_count(list)) {
        draw_arrow(list, static_cast<int>(list.height) - 2, ARROW_DOWN);
    }
    console.set_cursor_position({x + 3 + static_cast<int>(list.typeahead.size()), y + 1 + selected_row(list)});
}

ListResult list_box_key(ListBox& list, const KeyEvent& event) {
    switch (event.virtual_key) {
    case platform::VK_BACK: return backspace(list);
    case platform::VK_RETURN: return list_box_count(list) > 0 ? LIST_CHOSEN : handled(list);
    case platform::VK_ESCAPE: return LIST_CANCEL;
    case platform::VK_INSERT:
    case KEYPAD_0: return LIST_INSERT;
    default: break;
    }
    // Tested before the printable characters, so that a keypad digit moves the selection instead
    // of joining the type-ahead text.
    if (const NavigationKey* key = navigation_key(event.virtual_key)) {
        list.typeahead.clear();
        key->move(list);
        return handled(list);
    }
    if (printable(event.ascii_char)) return type_ahead(list, static_cast<char>(event.ascii_char));
    return LIST_IGNORED;
}

// The box shows height - 1 items, so the last visible index is first_visible + height - 2: with
// height 6 and first_visible 3, items 3 to 7.
bool selection_hidden(const ListBox& list) {
    return list.selected < list.first_visible || list.selected > list.first_visible + list.height - 2;
}

// With 12 items, height 6 and items 5 to 9 shown, moving from 9 by 2 selects 11; the scroll is
// min(2, 12 - 5 - 5) = 2, which shows 7 to 11.
void list_box_move_down(ListBox& list, std::uint32_t n) {
    const std::uint32_t count = list_box_count(list);
    if (count == 0) return;
    list.selected += n;
    // Scroll by as much as the selection moved, but never past the page that ends with the last item.
    if (selection_hidden(list)) list.first_visible += std::min(n, count - (list.height - 1) - list.first_visible);
}

// `n` must not exceed `selected`. Scrolling by the same amount keeps the selection on its screen
// row, unless the top of the list is reached first.
void list_box_move_up(ListBox& list, std::uint32_t n) {
    if (list_box_count(list) == 0) return;
    list.selected -= n;
    if (selection_hidden(list)) list.first_visible -= std::min(n, list.first_visible);
}

void list_box_move_to(ListBox& list, std::uint32_t index) {
    // Must come first: as a number LIST_NO_INDEX is larger than a real index and would be taken
    // for a huge move down.
    if (index == LIST_NO_INDEX) return;
    if (index > list.selected) {
        list_box_move_down(list, index - list.selected);
    } else {
        list_box_move_up(list, list.selected - index);
    }
}

}  // namespace varnel::widgets
