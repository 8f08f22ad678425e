// Fitting the 80 x 25 grid to a smaller terminal: asking the terminal once to grow, and the
// title's word on what stays hidden while it does not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace varnel::platform {

// The rows and columns of the grid that a terminal of this size cannot show.
Size hidden_area(Size terminal);

// Whether a terminal of this terminfo name takes the xterm window-size request. Others may print
// it or take it for something else, so they are never sent it.
bool terminal_takes_resize_request(std::string_view terminal_name);

// The xterm request to resize the text area to at least 80 x 25, keeping a larger side as it is.
std::string resize_request(Size terminal);

// The title with a word on the hidden area after it ("SRV: MAIN - 1 row hidden"), or the title
// alone when nothing is hidden.
std::string title_with_hidden_area(std::string_view title, Size hidden);

// The first grid row a terminal of `visible_rows` rows shows. A box the program keeps in view is
// shown whole (its top, when it is taller than the terminal); otherwise a visible cursor is.
// The view moves no further than that needs, so typing on the last row does not make it jump.
int view_top(int previous_top, int visible_rows, std::optional<int> cursor_row,
             std::optional<RowSpan> kept);

// The terminal row for the status line: the one below the grid, when the terminal has it.
std::optional<int> status_row(Size terminal);

}  // namespace varnel::platform
