// Recording files read strictly and replayed through libvterm.
#include "support/recording_replay.h"

#include <vterm.h>

#include <fstream>
#include <sstream>

#include "platform/code_page.h"

namespace varnel::test {
namespace {

// Reads a recording of JSON lines and replays its output on a libvterm terminal whose cells, text
// and cursor can then be inspected. parse_recording takes an object first and arrays of three
// after it, and one bad line rejects the whole. A ReplayTerminal owns its VTerm, and the screen
// goes with it. While feed runs, libvterm calls settermprop, which writes straight into that
// terminal's cursor flag.
int settermprop(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) *static_cast<bool*>(user) = value->boolean != 0;
    return 1;
}

const VTermScreenCallbacks SCREEN_CALLBACKS = {
    nullptr, nullptr, nullptr, settermprop, nullptr, nullptr, nullptr, nullptr,
};

int colour_index(const VTermColor& colour, bool foreground) {
    // Default comes first because libvterm sets it as a flag on top of the indexed or RGB kind.
    // Direct RGB gives -2.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    return VTERM_COLOR_IS_INDEXED(&colour) ? colour.indexed.idx : -2;
}

std::optional<RecordedEvent> parse_event(const JsonValue& line) {
    if (!line.is_array() || line.array().size() != 3) return std::nullopt;
    const JsonArray& parts = line.array();
    if (!parts[0].is_number() || !parts[1].is_string() || !parts[2].is_string()) return std::nullopt;
    return RecordedEvent{parts[0].number(), parts[1].string(), parts[2].string()};
}

}  // namespace

std::optional<Recording> parse_recording(std::string_view file_text) {
    // With a newline at the very end, the find below cannot miss, so end + 1 stays within the
    // text.
    if (file_text.empty() || file_text.back() != '\n') return std::nullopt;
    Recording recording;
    bool first = true;
    while (!file_text.empty()) {
        std::size_t end = file_text.find('\n');
        auto line = parse_json(file_text.substr(0, end));
        file_text.remove_prefix(end + 1);
        if (!line) return std::nullopt;
        if (first) {
            if (!line->is_object()) return std::nullopt;
            recording.header = *line;
            first = false;
            continue;
        }
        auto event = parse_event(*line);
        if (!event) return std::nullopt;
        recording.events.push_back(*event);
    }
    return recording;
}

std::optional<Recording> read_recording(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return parse_recording(text.str());
}

ReplayTerminal::ReplayTerminal(int columns, int rows) : columns_(columns), rows_(rows) {
    terminal_ = vterm_new(rows, columns);
    vterm_set_utf8(terminal_, 1);
    screen_ = vterm_obtain_screen(terminal_);
    // libvterm keeps the pointer to cursor_visible_, so the object must stay in place. The
    // callbacks precede the reset, so what the reset reports reaches the flag.
    vterm_screen_set_callbacks(screen_, &SCREEN_CALLBACKS, &cursor_visible_);
    vterm_screen_reset(screen_, 1);
}

ReplayTerminal::~ReplayTerminal() { vterm_free(terminal_); }

void ReplayTerminal::feed(std::string_view output) {
    if (!output.empty()) vterm_input_write(terminal_, output.data(), output.size());
}

void ReplayTerminal::play(const Recording& recording) {
    // The recorded times play no part, and events of other types are passed over.
    for (const RecordedEvent& event : recording.events) {
        if (event.type == "o") feed(event.data);
    }
}

ReplayedCell ReplayTerminal::cell(int column, int row) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    // A blank cell has 0 as its first character; as a space it lets row_text trim it. Combining
    // characters after the first are left out.
    return {cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]),
            colour_index(cell.fg, true), colour_index(cell.bg, false)};
}

std::string ReplayTerminal::row_text(int row) const {
    std::string text;
    for (int column = 0; column < columns_; ++column) text += platform::utf8_encode(cell(column, row).character);
    // A blank row finds nothing, and npos + 1 wraps to 0, so the whole text goes.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

int ReplayTerminal::cursor_column() const {
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_), &cursor);
    return cursor.col;
}

int ReplayTerminal::cursor_row() const {
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(terminal_), &cursor);
    return cursor.row;
}

}  // namespace varnel::test
