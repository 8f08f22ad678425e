// Drawing the notice box.
#include "session/notice_box.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/console.h"
#include "widgets/console_style.h"

namespace varnel::session {
namespace {

constexpr int NOTICE_TOP = 10;
constexpr int NOTICE_ROWS = 4;
constexpr int NOTICE_MIN_WIDTH = 30;
// Whole rows are kept rather than just the box, so the same buffers serve a notice of any width.
constexpr std::size_t COVERED_CELLS = NOTICE_ROWS * platform::SCREEN_COLUMNS;

// The notice's rows as they were before the first notice, while one is up.
struct CoveredRows {
    // While false, the two arrays hold nothing of use and the next notice fills them from the
    // screen.
    bool held = false;
    std::array<std::uint8_t, COVERED_CELLS> bytes{};
    std::array<std::uint16_t, COVERED_CELLS> attributes{};
};

CoveredRows& covered_rows() {
    static CoveredRows rows;
    return rows;
}

// Leaves `held` alone: a following notice still needs the saved rows, while taking the notice down
// clears the flag itself.
void put_back(const CoveredRows& covered) {
    platform::console().write_chars({0, NOTICE_TOP}, covered.bytes);
    platform::console().write_attributes({0, NOTICE_TOP}, covered.attributes);
}

}  // namespace

void show_notice_box(const std::string& first_line, const std::string& second_line) {
    using namespace widgets;
    const int longest = static_cast<int>(std::max(first_line.size(), second_line.size()));
    // The 4 extra columns are a frame column and a blank on each side. A 31-character line gives a
    // width of 35; a 15-character one would give 19 and is raised to 30.
    const int width = std::clamp(longest + 4, NOTICE_MIN_WIDTH, platform::SCREEN_COLUMNS);
    const int left = (platform::SCREEN_COLUMNS - width) / 2;
    const std::string rows[] = {
        frame_row(width, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT),
        frame_row(width, BOX_VERTICAL, ' ', BOX_VERTICAL),
        frame_row(width, BOX_VERTICAL, ' ', BOX_VERTICAL),
        frame_row(width, BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT),
    };
    platform::Console& console = platform::console();
    // A notice over another stands on what the first one covered, so a narrower one leaves no
    // edge of a wider one beside it.
    CoveredRows& covered = covered_rows();
    if (covered.held) {
        put_back(covered);
    } else {
        // Must come before anything is drawn, or the notice itself would be saved as the screen
        // beneath it.
        console.read_cells({0, NOTICE_TOP}, covered.bytes, covered.attributes);
        covered.held = true;
    }
    console.keep_in_view(platform::RowSpan{NOTICE_TOP, NOTICE_TOP + NOTICE_ROWS - 1});
    for (int k = 0; k < NOTICE_ROWS; ++k) {
        platform::write_text(console, {left, NOTICE_TOP + k}, rows[k]);
        console.fill_attribute({left, NOTICE_TOP + k}, ATTR_BAR, width);
    }
    // At least 26, since the width is never below 30, so the subtraction cannot go negative before
    // the cast.
    const auto room = static_cast<std::size_t>(width - 4);
    platform::write_text(console, {left + 2, NOTICE_TOP + 1}, first_line.substr(0, room));
    platform::write_text(console, {left + 2, NOTICE_TOP + 2}, second_line.substr(0, room));
}

void take_down_notice_box() {
    CoveredRows& covered = covered_rows();
    if (!covered.held) return;
    put_back(covered);
    platform::console().keep_in_view(std::nullopt);
    covered.held = false;
}

// With the flag down, taking the notice down does nothing, and the next notice saves the newly
// painted screen instead of bringing old rows back.
void forget_notice_box() { covered_rows().held = false; }

}  // namespace varnel::session
