// Console backend held entirely in memory, with a scripted input queue: what unit tests draw into.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console_grid.h"
#include "platform/event.h"

namespace varnel::platform {

class MemoryConsole final : public Console {
public:
    MemoryConsole();

    // --- what a test arranges ---
    void set_reported_code_page(unsigned code_page) { code_page_ = code_page; }
    void set_reported_buffer_size(Size size) { buffer_size_ = size; }
    void set_largest_window_size(Size size) { largest_window_ = size; }
    void push_input(InputRecord record);
    void push_key(KeyEvent event) { push_input(key_record(event)); }
    // When the script has run dry, read_input returns this record instead of blocking forever
    // (a test that reads too far then fails on what it sees, not by hanging). Default: Enter.
    void set_input_exhausted_record(InputRecord record) { exhausted_ = record; }
    // Runs at the start of every read_input: lets a test look at the screen while a caller waits.
    void set_read_hook(std::function<void()> hook) { read_hook_ = std::move(hook); }

    // --- what a test inspects ---
    Cell cell(Coord at) const;
    // One row as text: each byte as a character, box bytes as their CP437 glyphs in UTF-8.
    std::string row_text(int row) const;
    std::string row_bytes(int row) const;  // raw bytes
    std::vector<std::uint16_t> row_attributes(int row) const;
    Coord cursor_position() const;
    std::string title() const;
    std::size_t pending_input() const;
    // Every call that changes the window or buffer, in order: "window l,t,r,b" / "buffer c x r".
    std::vector<std::string> geometry_calls() const;
    unsigned input_mode() const { return input_mode_; }
    bool opened() const { return opened_; }
    int bells() const { return bells_.load(); }

    // --- Console ---
    void open_own_console() override { opened_ = true; }
    void restore() override {}
    unsigned output_code_page() const override { return code_page_; }
    void set_output_code_page(unsigned code_page) override { code_page_ = code_page; }
    void set_input_mode(unsigned mode) override { input_mode_ = mode; }
    Size buffer_size() const override;
    Size largest_window_size() const override { return largest_window_; }
    void set_window_rect(WindowRect rect) override;
    void set_buffer_size(Size size) override;
    void write_chars(Coord at, std::span<const std::uint8_t> bytes) override;
    void fill_chars(Coord at, std::uint8_t byte, int count) override;
    void fill_attribute(Coord at, std::uint16_t attribute, int count) override;
    void write_attributes(Coord at, std::span<const std::uint16_t> attributes) override;
    void read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const override;
    CursorInfo cursor_info() const override;
    void set_cursor_info(CursorInfo info) override;
    void set_cursor_position(Coord at) override;
    void set_title(std::string_view title) override;
    InputRecord read_input() override;
    Waitable& input_waitable() override { return input_ready_; }
    void ring_bell() override { ++bells_; }
    void flush() override {}

private:
    mutable std::mutex mutex_;
    ConsoleGrid grid_;
    std::deque<InputRecord> input_;
    InputRecord exhausted_ = key_record({.virtual_key = VK_RETURN, .ascii_char = '\r'});
    Event input_ready_;
    std::function<void()> read_hook_;
    unsigned code_page_ = 437;
    unsigned input_mode_ = 0xFFFF;
    bool opened_ = false;
    std::atomic<int> bells_{0};
    Size buffer_size_{80, 25};
    Size largest_window_{80, 25};
    std::vector<std::string> geometry_calls_;
};

}  // namespace varnel::platform
