// Framed, scrollable list with type-ahead, drawn cell by cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_event.h"

namespace varnel::widgets {

// The selection lies within the items and on a visible row whenever there are items:
// selected < count and first_visible <= selected <= first_visible + height - 2. A caller that
// changes the items of a live record brings the two back within these bounds.
struct ListBox {
    std::string typeahead;          // typed so far, upper case, at most `width` characters
    std::string_view title;         // not owned
    std::uint32_t first_visible = 0;
    std::uint32_t selected = 0;
    int column = 0;                 // left border
    int row = 0;                    // separator line under the title
    std::uint32_t width = 0;        // both borders included; at least 4
    std::uint32_t height = 0;       // separator to bottom border; shows height - 1 items
    std::vector<std::string_view> items;  // not owned, in the order shown
};

enum ListResult : int {
    LIST_IGNORED = 0,  // key not used, nothing redrawn
    LIST_HANDLED = 1,  // key used, box redrawn
    LIST_CANCEL = 2,   // Esc
    LIST_CHOSEN = 3,   // Enter on a non-empty list; the choice is `selected`
    LIST_INSERT = 4,   // Insert or keypad 0
};

// An index that means "no move" to list_box_move_to.
inline constexpr std::uint32_t LIST_NO_INDEX = 0xFFFFFFFF;

std::uint32_t list_box_count(const ListBox& list);

// Sets the window title to "Varnel", draws the whole box from the record and puts the cursor
// just after the typed prefix on the selected row. The cursor's visibility is left alone.
void list_box_draw(const ListBox& list);

// Uses only the event's virtual-key code and character byte; the caller passes one event per
// repetition of a key-down record. Every LIST_HANDLED comes after a redraw.
ListResult list_box_key(ListBox& list, const platform::KeyEvent& event);

// Move by n and scroll so that the selection stays visible; the caller keeps it within the items.
void list_box_move_down(ListBox& list, std::uint32_t n);
void list_box_move_up(ListBox& list, std::uint32_t n);
void list_box_move_to(ListBox& list, std::uint32_t index);

bool selection_hidden(const ListBox& list);

}  // namespace varnel::widgets
