// One-line text entry in a frame, plain or masked, driven by its own console-input loop.
#include "widgets/input_box.h"

#include <span>

#include "platform/console.h"
#include "platform/secret.h"
#include "widgets/console_style.h"

namespace varnel::widgets {
namespace {

using platform::Coord;

constexpr std::uint8_t MASK = '*';
constexpr std::uint8_t BLANK = ' ';

struct Field {
    Coord start;  // first cell of the typed text
    std::size_t maximum;
    bool masked;
};

// The box's frame and prompt; each of the three rows has the frame attribute on all its cells.
void draw_frame(std::string_view prompt, std::string_view caption, Coord at, int width) {
    platform::Console& console = platform::console();
    std::string middle = frame_row(width, BOX_VERTICAL, BLANK, BOX_VERTICAL);
    middle.replace(1, prompt.size(), prompt);
    std::string top = frame_row(width, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT);
    if (!caption.empty() && width > 6) {
        const std::string label = " " + std::string(caption.substr(0, static_cast<std::size_t>(width - 6))) + " ";
        top.replace(2, label.size(), label);
    }
    const std::string rows[] = {top, middle,
                                frame_row(width, BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT)};
    for (int k = 0; k < 3; ++k) {
        const Coord where{at.x, at.y + k};
        platform::write_text(console, where, rows[k]);
        console.fill_attribute(where, ATTR_FRAME, width);
    }
}

void put_cell(Coord at, std::uint8_t byte) {
    const std::uint8_t cell[] = {byte};
    platform::console().write_chars(at, cell);
    platform::console().fill_attribute(at, ATTR_INTERIOR, 1);
}

Coord cell_of(const Field& field, std::size_t n) { return {field.start.x + static_cast<int>(n), field.start.y}; }

void type_character(const Field& field, platform::SecretText& text, std::uint8_t c) {
    if (text.full()) return;  // a full field drops the character
    put_cell(cell_of(field, text.size()), field.masked ? MASK : c);
    text.push_back(static_cast<char>(c));
    platform::console().set_cursor_position(cell_of(field, text.size()));
}

void erase_character(const Field& field, platform::SecretText& text) {
    if (text.empty()) return;
    text.pop_back();
    put_cell(cell_of(field, text.size()), BLANK);
    platform::console().set_cursor_position(cell_of(field, text.size()));
}

// Holds the console's recording for as long as a masked entry is open, on every way out.
class RecordingHold {
public:
    explicit RecordingHold(bool held) : held_(held) {
        if (held_) platform::console().hold_recording(true);
    }
    ~RecordingHold() {
        if (held_) platform::console().hold_recording(false);
    }
    RecordingHold(const RecordingHold&) = delete;
    RecordingHold& operator=(const RecordingHold&) = delete;

private:
    bool held_;
};

}  // namespace

std::optional<platform::SecretText> input_box(std::string_view prompt, int column, int row,
                                     std::size_t maximum_length, bool masked, std::string_view caption) {
    platform::Console& console = platform::console();
    const int width = static_cast<int>(prompt.size() + maximum_length + 3);
    const Field field{{column + 1 + static_cast<int>(prompt.size()), row + 1}, maximum_length, masked};

    platform::SecretText text(maximum_length);

    platform::CursorInfo cursor = console.cursor_info();
    cursor.visible = true;
    console.set_cursor_info(cursor);
    console.keep_in_view(platform::RowSpan{row, row + 2});
    draw_frame(prompt, caption, {column, row}, width);
    console.set_cursor_position(field.start);
    const RecordingHold hold(masked);  // the empty box is recorded, the keys are not

    bool entered = false;
    const auto on_press = [&](const platform::KeyEvent& key) {
        if (key.ascii_char >= 32 && key.ascii_char <= 126) {
            type_character(field, text, key.ascii_char);
        } else if (key.virtual_key == platform::VK_BACK) {
            erase_character(field, text);
        } else if (key.virtual_key == platform::VK_RETURN) {
            entered = true;
            return false;
        } else if (key.virtual_key == platform::VK_ESCAPE) {
            return false;
        }
        return true;
    };
    while (platform::read_key_presses(console, on_press)) {
    }
    if (!entered) return std::nullopt;  // the text is wiped as it goes
    return text;
}

}  // namespace varnel::widgets
