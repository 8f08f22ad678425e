// The window-size request and the hidden-area notice; pure, so tests pin them down by tables.
#include "platform/terminal/terminal_fit.h"

#include <algorithm>

namespace varnel::platform {
namespace {

std::string count_of(int count, std::string_view singular, std::string_view plural) {
    return std::to_string(count) + ' ' + std::string(count == 1 ? singular : plural);
}

}  // namespace

Size hidden_area(Size terminal) {
    return {std::max(0, SCREEN_COLUMNS - terminal.columns), std::max(0, SCREEN_ROWS - terminal.rows)};
}

// xterm and the terminals that call themselves xterm take it (xterm itself only where its
// window operations are allowed); tmux and screen ignore it, so there it would only be noise.
bool terminal_takes_resize_request(std::string_view terminal_name) {
    return terminal_name.starts_with("xterm");
}

std::string resize_request(Size terminal) {
    return "\x1b[8;" + std::to_string(std::max(terminal.rows, SCREEN_ROWS)) + ';' +
           std::to_string(std::max(terminal.columns, SCREEN_COLUMNS)) + 't';
}

std::string title_with_hidden_area(std::string_view title, Size hidden) {
    if (hidden.rows == 0 && hidden.columns == 0) return std::string(title);
    std::string notice;
    if (hidden.rows > 0) notice = count_of(hidden.rows, "row", "rows");
    if (hidden.rows > 0 && hidden.columns > 0) notice += ", ";
    if (hidden.columns > 0) notice += count_of(hidden.columns, "column", "columns");
    notice += " hidden";
    return title.empty() ? notice : std::string(title) + " - " + notice;
}

int view_top(int previous_top, int visible_rows, std::optional<int> cursor_row,
             std::optional<RowSpan> kept) {
    const int last_top = std::max(0, SCREEN_ROWS - std::max(visible_rows, 1));
    std::optional<RowSpan> wanted = kept;
    if (!wanted && cursor_row) wanted = RowSpan{*cursor_row, *cursor_row};
    int top = previous_top;
    if (wanted) {
        if (wanted->last >= top + visible_rows) top = wanted->last - visible_rows + 1;
        if (wanted->first < top) top = wanted->first;
    }
    return std::clamp(top, 0, last_top);
}

std::optional<int> status_row(Size terminal) {
    if (terminal.rows > SCREEN_ROWS) return SCREEN_ROWS;
    return std::nullopt;
}

}  // namespace varnel::platform
