// The emulator behind each screen, and the mapping of its cells to screen bytes.
#include "agent/server/terminal_screen.h"

#include <vterm.h>

#include <algorithm>
#include <new>

#include "agent/server/cell_mapping.h"

namespace varnel::agent {

namespace {

// Turns a program's output into the character and attribute bytes a client is shown, with libvterm
// doing the terminal emulation. During feed() the emulator's callbacks record in notes_ which
// cells changed and whether the cursor is visible, and pass the terminal's own answers to reply_.
// picture() then maps the recorded cells into the kept picture_ and clears the records, so several
// feeds may come before one picture.
CellColour cell_colour(const VTermColor& colour, bool is_foreground) {
    CellColour result;
    // The default mark sits beside the indexed or RGB type in the same value, so it is tested
    // first; otherwise a default colour would come out as a fixed one.
    if (is_foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
        return result;
    }
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        result.kind = CellColour::Kind::indexed;
        result.index = colour.indexed.idx;
    } else {
        result.kind = CellColour::Kind::rgb;
        result.red = colour.rgb.red;
        result.green = colour.rgb.green;
        result.blue = colour.rgb.blue;
    }
    return result;
}

// `user` is the address of the screen's reply_; when that function is empty the answer is dropped.
void write_reply(const char* bytes, size_t length, void* user) {
    auto* reply = static_cast<std::function<void(std::span<const char>)>*>(user);
    if (*reply) (*reply)(std::span(bytes, length));
}

TerminalScreen::Notes& notes_of(void* user) { return *static_cast<TerminalScreen::Notes*>(user); }

int set_property(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) notes_of(user).cursor_visible = value->boolean != 0;
    return 1;
}

// Scrolls and erasures arrive here too: without a moverect callback the emulator reports a moved
// area as damaged.
int note_damage(VTermRect rect, void* user) {
    TerminalScreen::Notes& notes = notes_of(user);
    if (notes.all_damaged) return 1;
    // A whole-screen scroll moves every row but the new last one, which comes in a rect of its own.
    const bool full_width = rect.start_col <= 0 && rect.end_col >= SCREEN_COLUMNS;
    // A one-line scroll of the whole screen reports rows 0 to 24 (end excluded): 24 - 0 reaches 25
    // - 1, so it counts as everything.
    if (full_width && std::min(rect.end_row, SCREEN_ROWS) - std::max(rect.start_row, 0) >= SCREEN_ROWS - 1) {
        notes.all_damaged = true;
        return 1;
    }
    auto& damaged = notes.damaged;
    const int first = std::max(rect.start_col, 0);
    const int end = std::min(rect.end_col, SCREEN_COLUMNS);
    // A rectangle beyond the columns would give a first above its end, which the merge below would
    // take for a real range.
    if (first >= end) return 1;
    for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, SCREEN_ROWS); ++row) {
        TerminalScreen::DamagedColumns& columns = damaged[static_cast<std::size_t>(row)];
        if (columns.first == columns.end) {
            columns = {first, end};
        } else {
            // One range covers all changes in a row: {5, 6} and then {70, 71} become {5, 71}, so
            // 66 cells are mapped again for two that changed.
            columns = {std::min(columns.first, first), std::max(columns.end, end)};
        }
    }
    return 1;
}

const VTermScreenCallbacks SCREEN_CALLBACKS = {
    note_damage, nullptr, nullptr, set_property, nullptr, nullptr, nullptr, nullptr,
};

// A wide character's second cell carries this marker instead of a character.
constexpr std::uint32_t WIDE_CONTINUATION = 0xFFFFFFFF;

}  // namespace

TerminalScreen::TerminalScreen(std::function<void(std::span<const char>)> reply)
    : reply_(std::move(reply)) {
    terminal_ = vterm_new(SCREEN_ROWS, SCREEN_COLUMNS);
    if (!terminal_) throw std::bad_alloc();
    vterm_set_utf8(terminal_, 1);
    vterm_output_set_callback(terminal_, write_reply, &reply_);
    screen_ = vterm_obtain_screen(terminal_);
    // The emulator keeps the addresses of notes_ and reply_, so the object must never move; the
    // deleted copy operations ensure that.
    vterm_screen_set_callbacks(screen_, &SCREEN_CALLBACKS, &notes_);
    vterm_screen_enable_altscreen(screen_, 1);
    // Comes last because the reset itself fires callbacks, which must already be in place.
    vterm_screen_reset(screen_, 1);
}

// Frees the screen layer too, so screen_ needs no release of its own.
TerminalScreen::~TerminalScreen() { vterm_free(terminal_); }

void TerminalScreen::feed(std::span<const char> program_output) {
    if (!program_output.empty()) vterm_input_write(terminal_, program_output.data(), program_output.size());
}

void TerminalScreen::map_cells(int row, DamagedColumns columns) {
    constexpr std::size_t cells = SCREEN_COLUMNS * SCREEN_ROWS;
    for (int column = columns.first; column < columns.end; ++column) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
        const std::size_t index = static_cast<std::size_t>(row * SCREEN_COLUMNS + column);
        const char32_t character = cell.chars[0] == WIDE_CONTINUATION ? U' ' : cell.chars[0];
        picture_.image[index] = cp437_byte_for(character);
        // Attributes follow all 2000 characters: row 2, column 5 is index 165, with its character
        // at 165 and its attribute at 2165.
        picture_.image[cells + index] = attribute_for({
            .foreground = cell_colour(cell.fg, true),
            .background = cell_colour(cell.bg, false),
            .bold = cell.attrs.bold != 0,
            .reverse = cell.attrs.reverse != 0,
        });
    }
}

const ScreenPicture& TerminalScreen::picture() {
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        DamagedColumns& columns = notes_.damaged[static_cast<std::size_t>(row)];
        if (notes_.all_damaged) {
            map_cells(row, {0, SCREEN_COLUMNS});
        } else if (columns.first != columns.end) {
            map_cells(row, columns);
        }
        // Cleared after a full mapping as well, since ranges may have been noted before
        // all_damaged was set.
        columns = {};
    }
    notes_.all_damaged = false;
    // Read anew on each call, because a cursor that merely moves damages no cell.
    if (notes_.cursor_visible) {
        VTermPos cursor{};
        vterm_state_get_cursorpos(vterm_obtain_state(terminal_), &cursor);
        picture_.cursor_column = static_cast<std::uint8_t>(cursor.col);
        picture_.cursor_row = static_cast<std::uint8_t>(cursor.row);
    } else {
        picture_.cursor_column = CURSOR_HIDDEN;
        picture_.cursor_row = CURSOR_HIDDEN;
    }
    // The reference is to the kept picture, which the next call overwrites; a caller comparing two
    // pictures needs a copy.
    return picture_;
}

}  // namespace varnel::agent
