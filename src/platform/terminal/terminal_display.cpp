// Painting the grid through ncursesw: glyphs by code page, colours by attribute, one doupdate a
// flush, and nothing at all when nothing changed.
#include "platform/terminal/terminal_display.h"

#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "platform/terminal/composed_cells.h"
#include "platform/terminal/terminal_fit.h"

namespace varnel::platform {
namespace {

// ncurses keeps one current screen per process; every console's calls go through this lock.
std::mutex& curses_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Tried in turn when TERM names nothing the terminfo database knows.
constexpr const char* FALLBACK_TERMINALS[] = {nullptr, "xterm", "vt100"};

int environment_number(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

std::string_view capability(const char* name) {
    char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else if (written == 0 || errno != EINTR) {
            return;
        }
    }
}

// Duplicated, so that closing the stream leaves the caller's descriptor open.
std::FILE* open_stream(int fd, const char* mode) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    std::FILE* stream = fdopen(copy, mode);
    if (!stream) close(copy);
    return stream;
}

bool query_size(int fd, winsize& size) {
    return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
}

bool knows_its_size(int fd) {
    winsize size{};
    return query_size(fd, size);
}

}  // namespace

Size terminal_size(int output_fd) {
    winsize size{};
    if (query_size(output_fd, size)) return {size.ws_col, size.ws_row};
    int columns = environment_number("COLUMNS");
    int rows = environment_number("LINES");
    if (columns > 0 && rows > 0) return {columns, rows};
    return {SCREEN_COLUMNS, SCREEN_ROWS};
}

TerminalDisplay::TerminalDisplay(unsigned code_page)
    : code_page_(code_page), glyphs_(code_page), composed_(std::make_unique<ComposedCells>()) {
    code_page_.store(glyphs_.code_page());
    rebuild_glyphs();
}

TerminalDisplay::~TerminalDisplay() { close(); }

bool TerminalDisplay::open(int input_fd, int output_fd) {
    std::lock_guard lock(mutex_);
    if (screen_) return true;
    output_file_ = open_stream(output_fd, "w");
    input_file_ = open_stream(input_fd, "r");
    if (!output_file_ || !input_file_) return false;

    std::lock_guard curses(curses_mutex());
    // The terminal's own size wins over LINES and COLUMNS, which a shell may have left stale;
    // those count only where the terminal cannot say (output to a file or a pipe).
    bool terminal_knows_size = knows_its_size(output_fd);
    use_env(terminal_knows_size ? FALSE : TRUE);
    use_tioctl(terminal_knows_size ? TRUE : FALSE);
    for (const char* name : FALLBACK_TERMINALS) {
        if (name || std::getenv("TERM")) screen_ = newterm(name, output_file_, input_file_);
        if (screen_) break;
    }
    if (!screen_) return false;
    set_term(screen_);
    output_fd_ = output_fd;

    // We read the keyboard ourselves; ncurses must neither read it nor cut a refresh short
    // because keys are waiting.
    typeahead(-1);
    nonl();
    noecho();
    intrflush(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, TRUE);
    start_colours();

    rebuild_glyphs();  // widths depend on the character type, which is UTF-8 only by now
    takes_title_ = terminal_takes_title(termname());
    sequences_ = platform::mode_sequences({capability("smkx"), capability("rmkx"),
                                           capability("rmcup"), capability("cnorm"),
                                           capability("sgr0")},
                                          takes_title_);
    // Until a screen has been suspended once, ncurses takes it for a low-level terminfo user and
    // sends the output of every cursor move at once: a frame would go out as a write per line.
    // Leaving and resuming here, before anything is drawn, puts it in its running state, where a
    // refresh goes out in one write.
    endwin();
    // After ncurses has switched to the alternate screen, whose keyboard-protocol stack they
    // belong to: doupdate sends everything ncurses holds back.
    doupdate();
    write_all(output_fd_, sequences_.enter);

    cells_dirty_ = repaint_all_ = cursor_dirty_ = true;
    title_dirty_ = !grid_.title().empty();
    applied_cursor_visibility_ = -1;
    // The terminal's own name: when ncurses fell back to another description, that one says
    // nothing about what the terminal takes.
    const char* own_name = std::getenv("TERM");
    takes_resize_request_ = terminal_takes_resize_request(own_name ? own_name : termname());
    note_terminal_size({COLS, LINES});
    return true;
}

void TerminalDisplay::start_colours() {
    colour_model_ = {};
    if (!has_colors() || start_color() == ERR) return;
    colour_model_ = choose_colour_model(COLORS, COLOR_PAIRS);
    if (colour_model_.depth != ColourDepth::none && !colour_model_.default_pair_is_grey_on_black) {
        use_default_colors();
    }
    for (const PairColours& pair : colour_pairs(colour_model_)) {
        init_pair(static_cast<short>(pair.pair), static_cast<short>(pair.foreground),
                  static_cast<short>(pair.background));
    }
}

void TerminalDisplay::adopt_terminal_modes() {
    std::lock_guard lock(mutex_);
    if (!screen_) return;
    std::lock_guard curses(curses_mutex());
    set_term(screen_);
    def_prog_mode();
}

void TerminalDisplay::close() {
    std::lock_guard lock(mutex_);
    if (screen_) {
        flush_locked();
        std::lock_guard curses(curses_mutex());
        set_term(screen_);
        // The flush left nothing in ncurses' buffer, so these go out before it leaves the
        // alternate screen.
        write_all(output_fd_, sequences_.leave);
        endwin();
        write_all(output_fd_, sequences_.after_leave);
        delscreen(screen_);
        screen_ = nullptr;
    }
    if (output_file_) std::fclose(output_file_);
    if (input_file_) std::fclose(input_file_);
    output_file_ = input_file_ = nullptr;
}

void TerminalDisplay::set_code_page(unsigned code_page) {
    std::lock_guard lock(mutex_);
    if (code_page == glyphs_.code_page()) return;
    CodePageGlyphs glyphs(code_page);
    if (glyphs.code_page() != code_page) return;
    glyphs_ = glyphs;
    code_page_.store(code_page);
    rebuild_glyphs();
    cells_dirty_ = repaint_all_ = true;
    title_dirty_ = !grid_.title().empty();
}

// A glyph that would not take exactly one cell would shift the rest of its row.
void TerminalDisplay::rebuild_glyphs() {
    for (int byte = 0; byte < 256; ++byte) {
        auto glyph = static_cast<wchar_t>(glyphs_.glyph(static_cast<unsigned char>(byte)));
        drawn_glyphs_[byte] = wcwidth(glyph) == 1 ? glyph : L'?';
    }
    composed_->reset(&drawn_glyphs_, colour_model_);
}

// The rows the run covers are compared again at the next flush; the others are left alone.
void TerminalDisplay::note_changed_cells(Coord at, int count) {
    cells_dirty_ = true;
    const CellRun run = clip_to_screen(at, count);
    if (run.count == 0) return;
    for (int row = run.first / SCREEN_COLUMNS; row <= (run.first + run.count - 1) / SCREEN_COLUMNS; ++row) {
        dirty_rows_.set(static_cast<std::size_t>(row));
    }
}

void TerminalDisplay::write_chars(Coord at, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (grid_.write_chars(at, bytes)) note_changed_cells(at, static_cast<int>(bytes.size()));
}

void TerminalDisplay::fill_chars(Coord at, std::uint8_t byte, int count) {
    std::lock_guard lock(mutex_);
    if (grid_.fill_chars(at, byte, count)) note_changed_cells(at, count);
}

void TerminalDisplay::fill_attribute(Coord at, std::uint16_t attribute, int count) {
    std::lock_guard lock(mutex_);
    if (grid_.fill_attribute(at, attribute, count)) note_changed_cells(at, count);
}

void TerminalDisplay::write_attributes(Coord at, std::span<const std::uint16_t> attributes) {
    std::lock_guard lock(mutex_);
    if (grid_.write_attributes(at, attributes)) note_changed_cells(at, static_cast<int>(attributes.size()));
}

void TerminalDisplay::read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const {
    std::lock_guard lock(mutex_);
    grid_.read_cells(at, bytes, attributes);
}

CursorInfo TerminalDisplay::cursor_info() const {
    std::lock_guard lock(mutex_);
    return grid_.cursor_info();
}

void TerminalDisplay::set_cursor_info(CursorInfo info) {
    std::lock_guard lock(mutex_);
    if (grid_.set_cursor_info(info)) cursor_dirty_ = true;
}

void TerminalDisplay::set_cursor_position(Coord at) {
    std::lock_guard lock(mutex_);
    if (grid_.set_cursor_position(at)) cursor_dirty_ = true;
}

void TerminalDisplay::set_title(std::string_view title) {
    std::lock_guard lock(mutex_);
    if (grid_.set_title(title)) title_dirty_ = status_dirty_ = true;
}

void TerminalDisplay::keep_in_view(std::optional<RowSpan> rows) {
    std::lock_guard lock(mutex_);
    if (kept_ == rows) return;
    kept_ = rows;
    cursor_dirty_ = true;
}

void TerminalDisplay::ring_bell() {
    std::lock_guard lock(mutex_);
    if (screen_) write_all(output_fd_, "\a");
}

void TerminalDisplay::flush() {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void TerminalDisplay::flush_locked() {
    if (!screen_) return;
    std::lock_guard curses(curses_mutex());
    set_term(screen_);
    if (resize_pending_.exchange(false)) follow_terminal_size();
    if (cells_dirty_ || cursor_dirty_ || status_dirty_) {
        const bool grid_changed = cells_dirty_ || cursor_dirty_;
        follow_view();
        paint_cells();
        paint_status_line();
        place_cursor();
        wnoutrefresh(stdscr);
        doupdate();
        cells_dirty_ = cursor_dirty_ = false;
        if (grid_changed) record_frame();
    }
    if (title_dirty_) write_title();
}

// The recording sees the grid, not the terminal: it holds all 25 rows whatever the terminal's
// size, and is the same on every kind of terminal.
void TerminalDisplay::record_frame() {
    if (recording_) recording_->record(grid_frame(), drawn_glyphs_);
}

ScreenFrame TerminalDisplay::grid_frame() const {
    ScreenFrame frame;
    frame.cells = grid_.cells();
    frame.cursor = grid_.cursor_position();
    frame.cursor_visible = grid_.cursor_info().visible;
    return frame;
}

void TerminalDisplay::hold_recording(bool held) {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    if (held) {
        flush_locked();  // the screen as the entry begins is what stays recorded
        recording_->hold();
    } else {
        recording_->release(grid_frame());
    }
}

// What the terminal shows after a resize is anyone's guess: clear it and paint it all again.
void TerminalDisplay::follow_terminal_size() {
    Size size = terminal_size(output_fd_);
    resizeterm(size.rows, size.columns);
    clearok(curscr, TRUE);
    cells_dirty_ = repaint_all_ = cursor_dirty_ = status_dirty_ = true;
    note_terminal_size(size);
}

// A terminal smaller than the grid is asked once to grow; while it stays smaller the title says
// what it cannot show, so a status line on the last row is not missed unknowingly.
void TerminalDisplay::note_terminal_size(Size size) {
    Size hidden = hidden_area(size);
    if (hidden != Size{} && takes_resize_request_ && !resize_requested_) {
        write_all(output_fd_, resize_request(size));
        resize_requested_ = true;
    }
    if (hidden == hidden_) return;
    hidden_ = hidden;
    title_dirty_ = status_dirty_ = true;
}

// A terminal short of rows shows a window of the grid; it moves to keep the remote cursor in view,
// so a prompt on the last row is never typed at blind, and to keep a box the program drew whole.
void TerminalDisplay::follow_view() {
    std::optional<int> cursor_row;
    if (grid_.cursor_info().visible) cursor_row = grid_.cursor_position().y;
    const int top = view_top(view_top_, std::min(LINES, SCREEN_ROWS), cursor_row, kept_);
    if (top == view_top_) return;
    view_top_ = top;
    repaint_all_ = true;
}

// The grid sits at the top left; a smaller terminal shows what fits. Each changed row goes to
// ncurses as one run, from its first to its last changed cell, of cells composed beforehand: a run
// is copied as it is, where a cell at a time is also checked for wrapping and control characters.
void TerminalDisplay::paint_cells() {
    const int columns = std::min(COLS, SCREEN_COLUMNS);
    const int rows = std::min(LINES, SCREEN_ROWS);
    const auto& cells = grid_.cells();
    std::array<cchar_t, SCREEN_COLUMNS> run;
    for (int y = view_top_; y < view_top_ + rows; ++y) {
        if (!repaint_all_ && !dirty_rows_.test(static_cast<std::size_t>(y))) continue;
        const auto row_start = static_cast<std::size_t>(y * SCREEN_COLUMNS);
        auto unchanged = [&](int x) { return cells[row_start + static_cast<std::size_t>(x)] == painted_[row_start + static_cast<std::size_t>(x)]; };
        int first = 0;
        int end = columns;
        if (!repaint_all_) {
            while (first < end && unchanged(first)) ++first;
            while (end > first && unchanged(end - 1)) --end;
        }
        if (first == end) continue;
        for (int x = first; x < end; ++x) {
            const Cell& cell = cells[row_start + static_cast<std::size_t>(x)];
            run[static_cast<std::size_t>(x - first)] = composed_->cell(cell.byte, cell.attribute);
            painted_[row_start + static_cast<std::size_t>(x)] = cell;
        }
        mvwadd_wchnstr(stdscr, y - view_top_, first, run.data(), end - first);
    }
    if (repaint_all_) status_dirty_ = true;
    repaint_all_ = false;
    dirty_rows_.reset();
}

// The title's text on the row below the grid, in the title bar's colours, for terminals whose
// title is not seen (no title bar, the Linux console, a multiplexer with titles off).
void TerminalDisplay::paint_status_line() {
    if (!status_dirty_) return;
    status_dirty_ = false;
    const std::optional<int> row = status_row({COLS, LINES});
    if (!row) return;
    constexpr std::uint16_t STATUS_ATTRIBUTE = 0x71;  // blue on light grey, as the title bar
    const std::string text = ' ' + title_with_hidden_area(grid_.title(), hidden_);
    const int columns = std::min(COLS, SCREEN_COLUMNS);
    std::array<cchar_t, SCREEN_COLUMNS> line;
    for (int x = 0; x < columns; ++x) {
        const auto byte = static_cast<std::uint8_t>(static_cast<std::size_t>(x) < text.size() ? text[static_cast<std::size_t>(x)] : ' ');
        line[static_cast<std::size_t>(x)] = composed_->cell(byte, STATUS_ATTRIBUTE);
    }
    mvwadd_wchnstr(stdscr, *row, 0, line.data(), columns);
}

void TerminalDisplay::place_cursor() {
    const Coord cursor = grid_.cursor_position();
    const int row = cursor.y - view_top_;
    const bool shown = grid_.cursor_info().visible && cursor.x < COLS && row >= 0 &&
                       row < std::min(LINES, SCREEN_ROWS);
    leaveok(stdscr, shown ? FALSE : TRUE);
    if (shown) wmove(stdscr, row, cursor.x);
    int visibility = shown ? 1 : 0;
    if (visibility != applied_cursor_visibility_) {
        curs_set(visibility);
        applied_cursor_visibility_ = visibility;
    }
}

void TerminalDisplay::write_title() {
    title_dirty_ = false;
    if (takes_title_) {
        write_all(output_fd_, title_sequence(title_with_hidden_area(grid_.title(), hidden_), glyphs_));
    }
}

}  // namespace varnel::platform
