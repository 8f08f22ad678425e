// The question whether to leave the program, as a two-item list box.
#include "widgets/exit_confirmation.h"

#include "platform/console.h"

namespace varnel::widgets {
namespace {

constexpr int EXIT_DIALOG_ROW = 12;

}  // namespace

// Set to 1 by a Yes in exit_dialog; No and cancel leave it as it was.
std::atomic<int> exit_confirmed{0};

ListBox exit_list_box(int row) {
    return ListBox{
        .title = "  Exit Varnel?",
        .column = 25,
        .row = row,
        .width = 30,
        .height = 3,
        .items = {"Yes", "No"},
    };
}

void exit_dialog() {
    ListBox list = exit_list_box(EXIT_DIALOG_ROW);
    list_box_draw(list);
    // The list is captured by reference, so a moved selection lasts from one key to the next.
    // Returning true asks for more keys, false ends the dialog.
    const auto on_press = [&list](const platform::KeyEvent& key) {
        switch (list_box_key(list, key)) {
        case LIST_CANCEL: return false;
        case LIST_CHOSEN:
            if (list.selected == EXIT_CHOICE_YES) exit_confirmed.store(1);
            return false;
        default: return true;
        }
    };
    // The body is empty because on_press does the work.
    while (platform::read_key_presses(platform::console(), on_press)) {
    }
}

}  // namespace varnel::widgets
