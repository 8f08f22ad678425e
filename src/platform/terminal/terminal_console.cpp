// The terminal console: ties the grid and its painting, the reader thread, raw mode and the
// signal handlers into one Console, and takes the terminal over in the right order.
#include "platform/terminal/terminal_console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <deque>
#include <langinfo.h>
#include <mutex>

#include "platform/code_page.h"
#include "platform/event.h"
#include "platform/terminal/terminal_display.h"
#include "platform/terminal/terminal_fit.h"
#include "platform/terminal/terminal_input.h"
#include "platform/terminal/terminal_signals.h"

namespace varnel::platform {
namespace {

// Glyphs go out as UTF-8, which ncursesw only writes under a UTF-8 character type.
void use_utf8_characters() {
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// A terminal whose input has ended can never give another key, so the program could only wait
// for good; it ends the way a hang-up ends it, terminal restored, even when no SIGHUP comes (the
// terminal was not the controlling one, or only its input was closed).
void end_as_hang_up() { ::kill(::getpid(), SIGHUP); }

// The input descriptor's modes: saved before ncurses changes them, made raw after it has, and
// put back exactly as they were.
class RawMode {
public:
    void save(int fd) {
        fd_ = fd;
        saved_ = tcgetattr(fd, &original_) == 0;
    }

    // No echo, no line editing, no signals from keys (Ctrl+C is a key), no flow control (Ctrl+S
    // and Ctrl+Q are keys), Enter as CR. Output processing stays as ncurses set it.
    void enter() {
        if (!saved_) return;
        termios raw{};
        if (tcgetattr(fd_, &raw) != 0) return;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                              ICRNL | IXON | IXOFF);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &raw);
    }

    void restore() {
        if (saved_) tcsetattr(fd_, TCSADRAIN, &original_);
    }

    const termios* saved() const { return saved_ ? &original_ : nullptr; }

private:
    int fd_ = -1;
    bool saved_ = false;
    termios original_{};
};

class TerminalConsole final : public Console {
public:
    explicit TerminalConsole(TerminalConsoleOptions options)
        : options_(options),
          display_(std::make_shared<TerminalDisplay>(oem_code_page_from_environment())) {
        display_->set_recording(options_.recording);
    }

    ~TerminalConsole() override { restore(); }

    void open_own_console() override;
    void restore() override;

    unsigned output_code_page() const override { return display_->code_page(); }
    void set_output_code_page(unsigned code_page) override { display_->set_code_page(code_page); }
    // Raw mode is set at open and is the only mode there is.
    void set_input_mode(unsigned) override {}

    Size buffer_size() const override;
    Size largest_window_size() const override { return terminal_size(options_.output_fd); }
    void set_window_rect(WindowRect) override {}
    void set_buffer_size(Size) override;

    void write_chars(Coord at, std::span<const std::uint8_t> bytes) override {
        display_->write_chars(at, bytes);
    }
    void fill_chars(Coord at, std::uint8_t byte, int count) override {
        display_->fill_chars(at, byte, count);
    }
    void fill_attribute(Coord at, std::uint16_t attribute, int count) override {
        display_->fill_attribute(at, attribute, count);
    }
    void write_attributes(Coord at, std::span<const std::uint16_t> attributes) override {
        display_->write_attributes(at, attributes);
    }
    void read_cells(Coord at, std::span<std::uint8_t> bytes, std::span<std::uint16_t> attributes) const override {
        display_->read_cells(at, bytes, attributes);
    }

    CursorInfo cursor_info() const override { return display_->cursor_info(); }
    void set_cursor_info(CursorInfo info) override { display_->set_cursor_info(info); }
    void set_cursor_position(Coord at) override { display_->set_cursor_position(at); }
    void set_title(std::string_view title) override { display_->set_title(title); }
    void keep_in_view(std::optional<RowSpan> rows) override { display_->keep_in_view(rows); }
    bool shows_status_line() const override { return status_row(terminal_size(options_.output_fd)).has_value(); }

    InputRecord read_input() override;
    Waitable& input_waitable() override { return input_ready_; }
    void ring_bell() override { display_->ring_bell(); }
    void flush() override { display_->flush(); }
    void hold_recording(bool held) override { display_->hold_recording(held); }

private:
    void deliver(const InputRecord& record);
    void install_refresh_hook();

    TerminalConsoleOptions options_;
    // Shared with the before-block hook, which another thread may be running while the console
    // goes away.
    std::shared_ptr<TerminalDisplay> display_;
    RawMode raw_mode_;
    TerminalSignals signals_;
    std::unique_ptr<TerminalInputReader> reader_;

    mutable std::mutex state_mutex_;
    bool opened_ = false;
    bool restored_ = false;
    bool buffer_set_ = false;

    std::mutex input_mutex_;
    std::deque<InputRecord> input_;
    Event input_ready_;
};

void TerminalConsole::open_own_console() {
    {
        std::lock_guard lock(state_mutex_);
        if (opened_) return;
        opened_ = true;
    }
    raw_mode_.save(options_.input_fd);
    if (options_.handle_signals) signals_.install();
    use_utf8_characters();
    bool shown = display_->open(options_.input_fd, options_.output_fd);
    raw_mode_.enter();
    display_->adopt_terminal_modes();
    if (options_.handle_signals) {
        std::string emergency = shown ? display_->mode_sequences().emergency : std::string();
        signals_.arm(emergency, options_.output_fd, options_.input_fd, raw_mode_.saved());
    }

    reader_ = std::make_unique<TerminalInputReader>(
        TerminalInputSources{options_.input_fd, signals_.resize_fd()},
        TerminalInputSinks{[this](const InputRecord& record) { deliver(record); },
                           [display = display_.get()] { display->note_resize(); },
                           [display = display_.get()] { return display->code_page(); },
                           options_.handle_signals ? end_as_hang_up : std::function<void()>()});
    reader_->start();
    install_refresh_hook();
    display_->flush();
}

void TerminalConsole::install_refresh_hook() {
    std::weak_ptr<TerminalDisplay> display = display_;
    set_before_block_hook([display] {
        if (auto alive = display.lock()) alive->flush();
    });
}

void TerminalConsole::restore() {
    {
        std::lock_guard lock(state_mutex_);
        if (!opened_ || restored_) return;
        restored_ = true;
    }
    set_before_block_hook(nullptr);
    if (reader_) reader_->stop();
    display_->close();
    raw_mode_.restore();
    signals_.uninstall();
}

Size TerminalConsole::buffer_size() const {
    {
        std::lock_guard lock(state_mutex_);
        if (buffer_set_) return {SCREEN_COLUMNS, SCREEN_ROWS};
    }
    return terminal_size(options_.output_fd);
}

// The grid is 80 x 25 whatever is asked; from now on that is what the buffer reports.
void TerminalConsole::set_buffer_size(Size) {
    std::lock_guard lock(state_mutex_);
    buffer_set_ = true;
}

void TerminalConsole::deliver(const InputRecord& record) {
    std::lock_guard lock(input_mutex_);
    input_.push_back(record);
    input_ready_.set();
}

InputRecord TerminalConsole::read_input() {
    display_->flush();
    for (;;) {
        {
            std::lock_guard lock(input_mutex_);
            if (!input_.empty()) {
                InputRecord record = input_.front();
                input_.pop_front();
                if (input_.empty()) input_ready_.reset();
                return record;
            }
        }
        input_ready_.wait();
    }
}

}  // namespace

std::unique_ptr<Console> make_terminal_console(TerminalConsoleOptions options) {
    return std::make_unique<TerminalConsole>(options);
}

}  // namespace varnel::platform
