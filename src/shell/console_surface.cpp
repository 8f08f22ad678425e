// Drawing of the program shell: console set-up, cleared screen, title bar and message box.
#include "shell/console_surface.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/error_slot.h"

namespace varnel::shell {
using platform::clear_error;
using platform::ERROR_TEXT_MAX;
using platform::error_slot_empty;
using platform::error_text;
namespace {

using platform::Coord;
using platform::console;

// Kept behind tags so that the texts can be found by searching the program file.
// The version is the project's, set once in the build.
[[gnu::used]] constexpr char VERSION_STRING[] = "VeRsIoN=" VARNEL_VERSION;
[[gnu::used]] constexpr char NOTICE_STRING[] = "NoTiCe=Remote console for text terminals";
constexpr std::size_t VERSION_TAG_LENGTH = 8;
constexpr std::size_t NOTICE_TAG_LENGTH = 7;

constexpr int MESSAGE_BOX_TOP = 10;
constexpr std::string_view PRESS_ENTER = "Press Enter to continue...";

// Cells 0 to 9 of the title row hold the border, blanks, the program name and the 'v'.
constexpr int TITLE_TEXT_ROOM = 68;

// The widest line a box keeps inside the screen with its frame and margins.
constexpr std::size_t DETAIL_LINE_MAX = 74;

// The slot's detail in lines that fit the box, broken after a blank where one is near.
std::vector<std::string> detail_lines(std::string_view detail) {
    std::vector<std::string> lines;
    while (!detail.empty()) {
        std::size_t cut = detail.size();
        if (cut > DETAIL_LINE_MAX) {
            const std::size_t blank = detail.rfind(' ', DETAIL_LINE_MAX);
            cut = blank != std::string_view::npos && blank > DETAIL_LINE_MAX / 2 ? blank + 1 : DETAIL_LINE_MAX;
        }
        std::string_view line = detail.substr(0, cut);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        lines.emplace_back(line);
        detail.remove_prefix(cut);
    }
    return lines;
}

void draw_frame_row(int left, int row, int width, std::uint8_t first, std::uint8_t middle,
                    std::uint8_t last) {
    platform::write_text(console(), {left, row}, widgets::frame_row(width, first, middle, last));
}

}  // namespace

std::string_view version_text() { return std::string_view(VERSION_STRING).substr(VERSION_TAG_LENGTH); }

std::string_view notice_text() { return std::string_view(NOTICE_STRING).substr(NOTICE_TAG_LENGTH); }

void prepare_console() {
    auto& con = console();
    con.open_own_console();

    if (con.output_code_page() == 866) con.set_output_code_page(1251);
    if (con.output_code_page() == 852) con.set_output_code_page(1250);

    con.set_input_mode(0);

    platform::Size buffer = con.buffer_size();
    platform::Size largest = con.largest_window_size();
    platform::WindowRect window{0, 0, std::min(platform::SCREEN_COLUMNS, largest.columns) - 1,
                                std::min(platform::SCREEN_ROWS, largest.rows) - 1};
    platform::Size target{platform::SCREEN_COLUMNS, platform::SCREEN_ROWS};

    // Windows refuses a window larger than its buffer, so the order depends on which shrinks.
    int cells = buffer.columns * buffer.rows;
    if (cells > platform::SCREEN_CELLS) {
        con.set_window_rect(window);
        con.set_buffer_size(target);
    } else if (cells < platform::SCREEN_CELLS) {
        con.set_buffer_size(target);
        con.set_window_rect(window);
    }
}

void clear_screen(std::uint16_t attribute) {
    console().fill_chars({0, 0}, ' ', platform::SCREEN_CELLS);
    console().fill_attribute({0, 0}, attribute, platform::SCREEN_CELLS);
    platform::CursorInfo cursor = console().cursor_info();
    cursor.visible = false;
    console().set_cursor_info(cursor);
}

void draw_title_bar() {
    constexpr int width = platform::SCREEN_COLUMNS;
    draw_frame_row(0, 0, width, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT);
    draw_frame_row(0, 2, width, BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT);

    // Texts too long for the row lose the gap first, then the end of the notice.
    int gap = TITLE_TEXT_ROOM - static_cast<int>(version_text().size() + notice_text().size());
    std::string row = std::string(1, static_cast<char>(BOX_VERTICAL)) + " Varnel v" +
                      std::string(version_text()) + std::string(std::max(gap, 0), ' ') +
                      std::string(notice_text());
    row.resize(width - 1, ' ');
    row += static_cast<char>(BOX_VERTICAL);
    platform::write_text(console(), {0, 1}, row);

    console().fill_attribute({0, 0}, ATTR_BAR, 3 * width);
}

void show_error_box() {
    if (error_slot_empty()) return;
    std::string text = error_text().substr(0, ERROR_TEXT_MAX);
    const std::vector<std::string> details = detail_lines(platform::error_detail());

    std::size_t widest = std::max(text.size(), PRESS_ENTER.size());
    for (const std::string& line : details) widest = std::max(widest, line.size());
    const int width = static_cast<int>(widest) + 4;
    const int left = (platform::SCREEN_COLUMNS - width) / 2;
    const int top = MESSAGE_BOX_TOP;
    const int height = 4 + static_cast<int>(details.size());
    const int bottom = top + height - 1;
    console().keep_in_view(platform::RowSpan{top, bottom});
    // The cursor of whatever the box covers would blink inside its text.
    const platform::CursorInfo cursor_before = console().cursor_info();
    platform::CursorInfo hidden = cursor_before;
    hidden.visible = false;
    console().set_cursor_info(hidden);

    draw_frame_row(left, top, width, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT);
    for (int row = top + 1; row < bottom; ++row) draw_frame_row(left, row, width, BOX_VERTICAL, ' ', BOX_VERTICAL);
    platform::write_text(console(), {left + 2, top + 1}, text);
    for (std::size_t i = 0; i < details.size(); ++i) {
        platform::write_text(console(), {left + 2, top + 2 + static_cast<int>(i)}, details[i]);
    }
    platform::write_text(console(), {left + (width - static_cast<int>(PRESS_ENTER.size())) / 2, bottom - 1},
                         PRESS_ENTER);
    draw_frame_row(left, bottom, width, BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT);
    for (int row = top; row <= bottom; ++row) console().fill_attribute({left, row}, ATTR_BAR, width);

    for (;;) {
        platform::InputRecord record = console().read_input();
        if (record.is_key_down() && record.key.virtual_key == platform::VK_RETURN) break;
    }
    clear_error();

    console().fill_chars({0, top}, ' ', height * platform::SCREEN_COLUMNS);
    console().fill_attribute({0, top}, ATTR_SCREEN, height * platform::SCREEN_COLUMNS);
    console().set_cursor_info(cursor_before);
    console().keep_in_view(std::nullopt);
}

}  // namespace varnel::shell
