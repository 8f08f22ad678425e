// The screen side of the terminal console: the shared grid as the program's truth, painted into
// ncurses lazily and only where it changed.
#pragma once

#include <array>
#include <bitset>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/code_page.h"
#include "platform/console.h"
#include "platform/console_grid.h"
#include "platform/terminal/screen_recording.h"
#include "platform/terminal/terminal_colours.h"
#include "platform/terminal/terminal_sequences.h"

struct screen;

namespace varnel::platform {
class ComposedCells;
}

namespace varnel::platform {

// The terminal's size: from the terminal when it says, else LINES and COLUMNS, else 80 x 25.
Size terminal_size(int output_fd);

// All members lock; flush may run on any thread that is about to block.
class TerminalDisplay {
public:
    explicit TerminalDisplay(unsigned code_page);
    ~TerminalDisplay();
    TerminalDisplay(const TerminalDisplay&) = delete;
    TerminalDisplay& operator=(const TerminalDisplay&) = delete;

    // Starts ncurses on the descriptors (TERM from the environment) and queues the mode
    // sequences behind its alternate screen. False when no terminal description would load:
    // the grid then keeps working, unseen.
    bool open(int input_fd, int output_fd);
    // Lets ncurses record the terminal modes set since open as the program's own.
    void adopt_terminal_modes();
    // Brings the screen up to date, undoes the modes, leaves the alternate screen, ends ncurses.
    void close();
    // Valid after a successful open.
    const ModeSequences& mode_sequences() const { return sequences_; }

    unsigned code_page() const { return code_page_.load(); }
    // A page with no glyph table is refused; the current one stays.
    void set_code_page(unsigned code_page);

    void write_chars(Coord at, std::span<const std::uint8_t> bytes);
    void fill_chars(Coord at, std::uint8_t byte, int count);
    void fill_attribute(Coord at, std::uint16_t attribute, int count);
    void write_attributes(Coord at, std::span<const std::uint16_t> attributes);
    void read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const;

    CursorInfo cursor_info() const;
    void set_cursor_info(CursorInfo info);
    void set_cursor_position(Coord at);
    void set_title(std::string_view title);
    // See Console::keep_in_view.
    void keep_in_view(std::optional<RowSpan> rows);

    // Every refresh from now on is also recorded there. Before open.
    void set_recording(std::shared_ptr<ScreenRecording> recording) { recording_ = std::move(recording); }
    // See Console::hold_recording: the screen as it is now is recorded, then held.
    void hold_recording(bool held);

    // Writes the bell straight away; nothing when the terminal is not open.
    void ring_bell();

    // The terminal changed size; the next flush follows it and repaints everything.
    void note_resize() { resize_pending_.store(true); }
    void flush();

private:
    void start_colours();
    void flush_locked();
    void note_changed_cells(Coord at, int count);
    void follow_terminal_size();
    void follow_view();
    void paint_cells();
    void paint_status_line();
    void place_cursor();
    void write_title();
    void record_frame();
    ScreenFrame grid_frame() const;
    void note_terminal_size(Size size);
    void rebuild_glyphs();

    mutable std::mutex mutex_;
    ConsoleGrid grid_;
    std::array<Cell, SCREEN_CELLS> painted_{};
    bool cells_dirty_ = true;
    std::bitset<SCREEN_ROWS> dirty_rows_;  // rows with a cell changed since the last paint
    bool repaint_all_ = true;
    bool cursor_dirty_ = true;
    bool title_dirty_ = false;

    std::atomic<unsigned> code_page_;
    CodePageGlyphs glyphs_;
    std::array<wchar_t, 256> drawn_glyphs_{};
    std::unique_ptr<ComposedCells> composed_;  // of drawn_glyphs_ in colour_model_

    std::atomic<bool> resize_pending_{false};
    screen* screen_ = nullptr;
    std::FILE* output_file_ = nullptr;
    std::FILE* input_file_ = nullptr;
    int output_fd_ = -1;
    ColourModel colour_model_{};
    ModeSequences sequences_{};
    bool takes_title_ = false;
    int applied_cursor_visibility_ = -1;
    std::shared_ptr<ScreenRecording> recording_;
    bool takes_resize_request_ = false;
    bool resize_requested_ = false;  // asked once only, however often the terminal shrinks
    Size hidden_{};                  // of the grid, while the terminal is smaller
    int view_top_ = 0;               // the grid row on the terminal's first row
    std::optional<RowSpan> kept_;    // a box to show whole, else the cursor is followed
    bool status_dirty_ = true;       // the status line below the grid, where there is room
};

}  // namespace varnel::platform
