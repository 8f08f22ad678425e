// Memory backend: the grid, cursor and title as plain data, input from a script.
#include "platform/memory_console.h"

#include <algorithm>

#include "platform/code_page.h"

namespace varnel::platform {

MemoryConsole::MemoryConsole() = default;

void MemoryConsole::push_input(InputRecord record) {
    std::lock_guard lock(mutex_);
    input_.push_back(record);
    input_ready_.set();
}

Cell MemoryConsole::cell(Coord at) const {
    std::lock_guard lock(mutex_);
    CellRun span = clip_to_screen(at, 1);
    return span.count ? cells_[span.first] : Cell{};
}

std::string MemoryConsole::row_text(int row) const {
    static const CodePageGlyphs cp437(437);
    std::string text;
    std::lock_guard lock(mutex_);
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
        std::uint8_t byte = cells_[row * SCREEN_COLUMNS + x].byte;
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
        bytes += static_cast<char>(cells_[row * SCREEN_COLUMNS + x].byte);
    }
    return bytes;
}

std::vector<std::uint16_t> MemoryConsole::row_attributes(int row) const {
    std::vector<std::uint16_t> attributes;
    std::lock_guard lock(mutex_);
    for (int x = 0; x < SCREEN_COLUMNS; ++x) {
        attributes.push_back(cells_[row * SCREEN_COLUMNS + x].attribute);
    }
    return attributes;
}

Coord MemoryConsole::cursor_position() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

std::string MemoryConsole::title() const {
    std::lock_guard lock(mutex_);
    return title_;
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
    CellRun span = clip_to_screen(at, static_cast<int>(bytes.size()));
    for (int i = 0; i < span.count; ++i) cells_[span.first + i].byte = bytes[i];
}

void MemoryConsole::fill_chars(Coord at, std::uint8_t byte, int count) {
    std::lock_guard lock(mutex_);
    CellRun span = clip_to_screen(at, count);
    for (int i = 0; i < span.count; ++i) cells_[span.first + i].byte = byte;
}

void MemoryConsole::fill_attribute(Coord at, std::uint16_t attribute, int count) {
    std::lock_guard lock(mutex_);
    CellRun span = clip_to_screen(at, count);
    for (int i = 0; i < span.count; ++i) cells_[span.first + i].attribute = attribute;
}

void MemoryConsole::write_attributes(Coord at, std::span<const std::uint16_t> attributes) {
    std::lock_guard lock(mutex_);
    CellRun span = clip_to_screen(at, static_cast<int>(attributes.size()));
    for (int i = 0; i < span.count; ++i) cells_[span.first + i].attribute = attributes[i];
}

CursorInfo MemoryConsole::cursor_info() const {
    std::lock_guard lock(mutex_);
    return cursor_info_;
}

void MemoryConsole::set_cursor_info(CursorInfo info) {
    std::lock_guard lock(mutex_);
    cursor_info_ = info;
}

void MemoryConsole::set_cursor_position(Coord at) {
    std::lock_guard lock(mutex_);
    cursor_ = at;
}

void MemoryConsole::set_title(std::string_view title) {
    std::lock_guard lock(mutex_);
    title_ = title;
}

InputRecord MemoryConsole::read_input() {
    if (read_hook_) read_hook_();
    std::lock_guard lock(mutex_);
    if (input_.empty()) return exhausted_;
    InputRecord record = input_.front();
    input_.pop_front();
    if (input_.empty()) input_ready_.reset();
    return record;
}

}  // namespace varnel::platform
