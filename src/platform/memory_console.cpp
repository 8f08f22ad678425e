// Memory backend: the shared grid, cursor and title with nothing painted, input from a script.
#include "platform/memory_console.h"

#include "platform/code_page.h"

namespace varnel::platform {

// Keeps a console screen in a shared grid and its input in a queue, so a caller can draw and read
// keys with no terminal involved. Drawing calls go to the grid, and the inspection methods read
// the same grid back. Input goes in through push_input and comes out, oldest first, through
// read_input. One mutex covers the grid, the queue and the geometry log in the methods here, so
// one thread may inspect while another draws.
MemoryConsole::MemoryConsole() = default;

void MemoryConsole::push_input(InputRecord record) {
    std::lock_guard lock(mutex_);
    input_.push_back(record);
    // Set under the same lock as the push: otherwise a reader emptying the queue could reset the
    // event after this record arrived, leaving input queued with nothing signalled.
    input_ready_.set();
}

Cell MemoryConsole::cell(Coord at) const {
    std::lock_guard lock(mutex_);
    return grid_.cell(at);
}

std::string MemoryConsole::row_text(int row) const {
    static const CodePageGlyphs cp437(437);
    std::string text;
    std::lock_guard lock(mutex_);
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
        std::uint8_t byte = grid_.cell({x, row}).byte;
        // Printable ASCII is the same in CP437 and UTF-8 and is copied as is; the rest goes
        // through the glyph table. Byte 0xC4 becomes U+2500, three bytes in UTF-8, so the text can
        // be longer than SCREEN_COLUMNS.
        if (byte >= 32 && byte < 127) {
            text += static_cast<char>(byte);
        } else {
            text += utf8_encode(cp437.glyph(byte));
        }
    }
    return text;
}

std::string MemoryConsole::row_bytes(int row) const {
    std::string bytes;
    std::lock_guard lock(mutex_);
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
        bytes += static_cast<char>(grid_.cell({x, row}).byte);
    }
    return bytes;
}

std::vector<std::uint16_t> MemoryConsole::row_attributes(int row) const {
    std::vector<std::uint16_t> attributes;
    std::lock_guard lock(mutex_);
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
        attributes.push_back(grid_.cell({x, row}).attribute);
    }
    return attributes;
}

Coord MemoryConsole::cursor_position() const {
    std::lock_guard lock(mutex_);
    return grid_.cursor_position();
}

std::string MemoryConsole::title() const {
    std::lock_guard lock(mutex_);
    return grid_.title();
}

std::size_t MemoryConsole::pending_input() const {
    std::lock_guard lock(mutex_);
    return input_.size();
}

std::vector<std::string> MemoryConsole::geometry_calls() const {
    std::lock_guard lock(mutex_);
    return geometry_calls_;
}

Size MemoryConsole::buffer_size() const {
    std::lock_guard lock(mutex_);
    return buffer_size_;
}

void MemoryConsole::set_window_rect(WindowRect rect) {
    std::lock_guard lock(mutex_);
    // Only the call is logged; the buffer size and the grid stay as they were. A rect of 0,0,79,24
    // adds "window 0,0,79,24".
    geometry_calls_.push_back("window " + std::to_string(rect.left) + "," + std::to_string(rect.top) +
                              "," + std::to_string(rect.right) + "," + std::to_string(rect.bottom));
}

void MemoryConsole::set_buffer_size(Size size) {
    std::lock_guard lock(mutex_);
    buffer_size_ = size;
    geometry_calls_.push_back("buffer " + std::to_string(size.columns) + "x" +
                              std::to_string(size.rows));
}

void MemoryConsole::write_chars(Coord at, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    grid_.write_chars(at, bytes);
}

void MemoryConsole::fill_chars(Coord at, std::uint8_t byte, int count) {
    std::lock_guard lock(mutex_);
    grid_.fill_chars(at, byte, count);
}

void MemoryConsole::fill_attribute(Coord at, std::uint16_t attribute, int count) {
    std::lock_guard lock(mutex_);
    grid_.fill_attribute(at, attribute, count);
}

void MemoryConsole::write_attributes(Coord at, std::span<const std::uint16_t> attributes) {
    std::lock_guard lock(mutex_);
    grid_.write_attributes(at, attributes);
}

void MemoryConsole::read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const {
    std::lock_guard lock(mutex_);
    grid_.read_cells(at, bytes, attributes);
}

CursorInfo MemoryConsole::cursor_info() const {
    std::lock_guard lock(mutex_);
    return grid_.cursor_info();
}

void MemoryConsole::set_cursor_info(CursorInfo info) {
    std::lock_guard lock(mutex_);
    grid_.set_cursor_info(info);
}

void MemoryConsole::set_cursor_position(Coord at) {
    std::lock_guard lock(mutex_);
    grid_.set_cursor_position(at);
}

void MemoryConsole::set_title(std::string_view title) {
    std::lock_guard lock(mutex_);
    grid_.set_title(title);
}

InputRecord MemoryConsole::read_input() {
    // Runs before the lock is taken, because a hook that calls cell or row_text locks the same
    // non-recursive mutex and would deadlock.
    if (read_hook_) read_hook_();
    std::lock_guard lock(mutex_);
    if (input_.empty()) return exhausted_;
    InputRecord record = input_.front();
    input_.pop_front();
    // The event stays set while records remain, so a waiter keeps being woken until the last one
    // is taken.
    if (input_.empty()) input_ready_.reset();
    return record;
}

}  // namespace varnel::platform
