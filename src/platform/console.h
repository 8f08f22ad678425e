// The console the program draws into and reads keys from: an 80 x 25 grid of code-page bytes and
// Windows attributes, a cursor, a title and a queue of input records. Backends: terminal, Windows,
// memory; the state they share is console_grid.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/key_event.h"
#include "platform/wait.h"

namespace varnel::platform {

constexpr int SCREEN_COLUMNS = 80;
constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_CELLS = SCREEN_COLUMNS * SCREEN_ROWS;

struct Coord {
    int x = 0;  // column
    int y = 0;  // row
    bool operator==(const Coord&) const = default;
};

struct Size {
    int columns = 0;
    int rows = 0;
    bool operator==(const Size&) const = default;
};

// Inclusive window rectangle in buffer cells, as Windows describes it.
struct WindowRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const WindowRect&) const = default;
};

// Rows of the grid, first to last, both included.
struct RowSpan {
    int first = 0;
    int last = 0;
    bool operator==(const RowSpan&) const = default;
};

struct CursorInfo {
    int size_percent = 25;
    bool visible = true;
    bool operator==(const CursorInfo&) const = default;
};

// Operations run along a row and continue at column 0 of the next one; whatever would fall past
// the last cell is dropped. No operation reports failure. One thread draws at a time; backends
// still lock internally so a refresh on another thread never sees a torn cell.
class Console {
public:
    virtual ~Console() = default;

    // Leaves the terminal the program was started from and takes a screen of its own.
    virtual void open_own_console() = 0;
    // Gives the terminal back as it was found. Safe to call more than once.
    virtual void restore() = 0;

    virtual unsigned output_code_page() const = 0;
    virtual void set_output_code_page(unsigned code_page) = 0;
    // Input mode 0: raw keys, no echo, Ctrl+C is a key. Other bits are ignored.
    virtual void set_input_mode(unsigned mode) = 0;

    virtual Size buffer_size() const = 0;
    virtual Size largest_window_size() const = 0;
    virtual void set_window_rect(WindowRect rect) = 0;
    virtual void set_buffer_size(Size size) = 0;

    virtual void write_chars(Coord at, std::span<const std::uint8_t> bytes) = 0;
    virtual void fill_chars(Coord at, std::uint8_t byte, int count) = 0;
    virtual void fill_attribute(Coord at, std::uint16_t attribute, int count) = 0;
    virtual void write_attributes(Coord at, std::span<const std::uint16_t> attributes) = 0;
    // The bytes and attributes of the cells from `at`, as many as the spans hold (both of one
    // size), so that what a box covers can be put back; entries past the last cell are left alone.
    virtual void read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const = 0;

    virtual CursorInfo cursor_info() const = 0;
    virtual void set_cursor_info(CursorInfo info) = 0;
    // A position off the screen is refused: the cursor stays where it was (console_grid.h).
    virtual void set_cursor_position(Coord at) = 0;
    // The text is shown as given; callers pass only printable text.
    virtual void set_title(std::string_view title) = 0;

    // Takes the next input record, waiting for one if none is pending (refreshing first).
    virtual InputRecord read_input() = 0;
    // Signalled while input records are pending.
    virtual Waitable& input_waitable() = 0;

    // Sounds the terminal's bell once, at once.
    virtual void ring_bell() = 0;

    // Brings the real display up to date. The terminal backend also runs this before any thread
    // blocks; the memory backend has nothing to do.
    virtual void flush() = 0;

    // While a secret is typed, a recording keeps the screen as it was when the entry began: one
    // event for the whole entry, so the masked field gives away neither the secret's length nor
    // the rhythm of its keys. Main thread; backends that record nothing have nothing to hold.
    virtual void hold_recording(bool held) { (void)held; }

    // On a terminal with fewer rows than the grid, the rows a box drawn by the program occupies,
    // which stay in view whole until none is given; without one the view follows the cursor.
    // Backends that always show the whole grid have nothing to do.
    virtual void keep_in_view(std::optional<RowSpan> rows) { (void)rows; }

    // Whether the title's text is also shown on a row of its own below the grid, where the user
    // sees it whatever the terminal does with titles. Backends without such a row say no.
    virtual bool shows_status_line() const { return false; }
};

// The program-wide console. install_console makes it the one that console() returns.
Console& console();
void install_console(std::unique_ptr<Console> console);
bool has_console();

// What the user sees, written to a file as it is refreshed; the system's console knows the form.
class ScreenRecording;

// Makes the file anew (its owner's alone; a symlink there is replaced, never followed) and starts
// the recording there; none when it cannot be made, with the system's reason in `error`. The
// title names the recording, never a secret.
std::shared_ptr<ScreenRecording> open_screen_recording(const std::string& path,
                                                       std::string_view title, std::string& error);
// Why the recording stopped early (a write failed or was cut short); none while it goes on.
// Asked once the console is restored, after the last refresh.
std::optional<std::string> screen_recording_failure(const ScreenRecording& recording);

// The console of the system the program runs on, on the standard streams: the terminal backend
// on POSIX, the Windows console on Windows. Nothing is touched until open_own_console(). With a
// recording, every refresh is recorded as well.
std::unique_ptr<Console> make_system_console(std::shared_ptr<ScreenRecording> recording = nullptr);

// Convenience over write_chars for program text.
void write_text(Console& target, Coord at, std::string_view text);

// Reads one input record (blocking until there is one) and hands each repetition of a key press
// in it to `on_press`, in order, so that a key held down acts once per repetition. Returns false
// when `on_press` returned false, which drops the repetitions left; true otherwise, also for a
// record that is no key press and hands nothing on.
bool read_key_presses(Console& source, const std::function<bool(const KeyEvent&)>& on_press);

}  // namespace varnel::platform
