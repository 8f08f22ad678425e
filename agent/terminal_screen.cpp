// The emulator behind each screen, and the mapping of its cells to screen bytes.
#include "agent/terminal_screen.h"

#include <vterm.h>

#include <new>

#include "agent/cell_mapping.h"

namespace varnel::agent {

namespace {

// Feeds a program's output to a libvterm terminal and renders its cells as the character and
// attribute bytes a client is shown. The emulator's callbacks run inside feed(): one keeps
// cursor_visible_ current, the other passes the terminal's answers to reply_. picture() keeps
// nothing between calls and reads all cells and the cursor position from the emulator, so it can
// be called at any point between feeds.
CellColour cell_colour(const VTermColor& colour, bool is_foreground) {
    CellColour result;
    // Must precede the indexed test: a default colour also carries an indexed or RGB type and
    // would otherwise be reported as that fixed colour.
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

void write_reply(const char* bytes, size_t length, void* user) {
    auto* reply = static_cast<std::function<void(std::span<const char>)>*>(user);
    // An empty reply function is allowed and discards the answer.
    if (*reply) (*reply)(std::span(bytes, length));
}

// `user` is the screen's cursor visibility flag; no other property matters to the client.
int set_property(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) *static_cast<bool*>(user) = value->boolean != 0;
    return 1;
}

const VTermScreenCallbacks SCREEN_CALLBACKS = {
    nullptr, nullptr, nullptr, set_property, nullptr, nullptr, nullptr, nullptr,
};

// A wide character's second cell carries this marker instead of a character.
constexpr std::uint32_t WIDE_CONTINUATION = 0xFFFFFFFF;

}  // namespace

TerminalScreen::TerminalScreen(std::function<void(std::span<const char>)> reply)
    : reply_(std::move(reply)) {
    terminal_ = vterm_new(SCREEN_ROWS, SCREEN_COLUMNS);
    // Throwing here leaks nothing, although the destructor does not run for a half-built object:
    // there is no terminal to free yet.
    if (!terminal_) throw std::bad_alloc();
    vterm_set_utf8(terminal_, 1);
    vterm_output_set_callback(terminal_, write_reply, &reply_);
    screen_ = vterm_obtain_screen(terminal_);
    // The emulator holds on to this address and that of reply_, so both members must stay in place
    // for its whole life.
    vterm_screen_set_callbacks(screen_, &SCREEN_CALLBACKS, &cursor_visible_);
    vterm_screen_enable_altscreen(screen_, 1);
    // The reset reports properties through the callbacks, so it has to follow their registration.
    vterm_screen_reset(screen_, 1);
}

// The screen layer belongs to the terminal and goes with it.
TerminalScreen::~TerminalScreen() { vterm_free(terminal_); }

void TerminalScreen::feed(std::span<const char> program_output) {
    if (!program_output.empty()) vterm_input_write(terminal_, program_output.data(), program_output.size());
}

ScreenPicture TerminalScreen::picture() const {
    ScreenPicture picture;
    constexpr std::size_t cells = SCREEN_COLUMNS * SCREEN_ROWS;
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        for (int column = 0; column < SCREEN_COLUMNS; ++column) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
            const std::size_t index = static_cast<std::size_t>(row * SCREEN_COLUMNS + column);
            // The second half of a wide character becomes a blank, which keeps one byte per cell
            // and the columns after it aligned.
            const char32_t character = cell.chars[0] == WIDE_CONTINUATION ? U' ' : cell.chars[0];
            picture.image[index] = cp437_byte_for(character);
            // The attribute lies 2000 bytes after its character: the last cell, row 24 and column
            // 79, uses bytes 1999 and 3999.
            picture.image[cells + index] = attribute_for({
                .foreground = cell_colour(cell.fg, true),
                .background = cell_colour(cell.bg, false),
                .bold = cell.attrs.bold != 0,
                .reverse = cell.attrs.reverse != 0,
            });
        }
    }
    // The position is meaningful to the client only while the cursor shows; otherwise both
    // coordinates carry the hidden marker.
    if (cursor_visible_) {
        VTermPos cursor{};
        vterm_state_get_cursorpos(vterm_obtain_state(terminal_), &cursor);
        picture.cursor_column = static_cast<std::uint8_t>(cursor.col);
        picture.cursor_row = static_cast<std::uint8_t>(cursor.row);
    } else {
        picture.cursor_column = CURSOR_HIDDEN;
        picture.cursor_row = CURSOR_HIDDEN;
    }
    return picture;
}

}  // namespace varnel::agent
