// Bytes and time per refresh of the terminal console, drawing into an in-memory file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/terminal/terminal_console.h"

namespace {

using namespace varnel::platform;

constexpr off_t RESET_AFTER_BYTES = 1 << 20;

// A console whose terminal is a memory file: what the file grows by is what a flush sent.
class MeasuredConsole {
public:
    explicit MeasuredConsole(bool cursor_visible)
        : output_fd_(memfd_create("terminal-output", MFD_CLOEXEC)),
          input_fd_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        setenv("TERM", "xterm-256color", 1);
        setenv("LINES", "25", 1);
        setenv("COLUMNS", "80", 1);
        console_ = make_terminal_console({input_fd_, output_fd_, false});
        console_->open_own_console();
        console_->set_cursor_info({25, cursor_visible});
        console_->set_cursor_position({10, 20});
        draw_screen();
        console_->flush();
        bytes_before_ = written();
    }

    ~MeasuredConsole() {
        console_->restore();
        close(output_fd_);
        close(input_fd_);
    }

    Console& console() { return *console_; }

    // A screen like the program's: frames and text in a few attributes.
    void draw_screen() {
        for (int row = 0; row < SCREEN_ROWS; ++row) {
            std::vector<std::uint8_t> bytes(SCREEN_COLUMNS);
            std::vector<std::uint16_t> attributes(SCREEN_COLUMNS);
            for (int column = 0; column < SCREEN_COLUMNS; ++column) {
                bytes[column] = static_cast<std::uint8_t>('A' + (row * 7 + column) % 26);
                attributes[column] = row < 3 ? 0x71 : (column % 9 == 0 ? 0x1E : 0x1F);
            }
            console_->write_chars({0, row}, bytes);
            console_->write_attributes({0, row}, attributes);
        }
    }

    // Bytes sent since the last call; the file is emptied now and then so it stays small.
    std::int64_t take_written() {
        off_t now = written();
        std::int64_t sent = now - bytes_before_;
        if (now > RESET_AFTER_BYTES) {
            ftruncate(output_fd_, 0);
            lseek(output_fd_, 0, SEEK_SET);
            now = 0;
        }
        bytes_before_ = now;
        return sent;
    }

private:
    off_t written() const { return lseek(output_fd_, 0, SEEK_END); }

    int output_fd_;
    int input_fd_;
    std::unique_ptr<Console> console_;
    off_t bytes_before_ = 0;
};

void report(benchmark::State& state, std::int64_t bytes) {
    state.counters["bytes_per_flush"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// The whole screen written again with what it already shows: nothing may go out.
void BM_RepaintUnchangedScreen(benchmark::State& state) {
    MeasuredConsole measured(false);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        measured.draw_screen();
        measured.console().flush();
        bytes += measured.take_written();
    }
    report(state, bytes);
}
BENCHMARK(BM_RepaintUnchangedScreen);

// One cell changes between flushes, each time somewhere else (a stride that visits the whole
// screen), so every flush has to move there. Argument: whether the cursor is shown, which
// ncurses then puts back after painting.
void BM_OneChangedCell(benchmark::State& state) {
    MeasuredConsole measured(state.range(0) != 0);
    constexpr std::int64_t STRIDE = 37;  // prime to 2000: every cell in turn
    std::int64_t step = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        int cell = static_cast<int>(step * STRIDE % SCREEN_CELLS);
        // A shade block, another one on each pass over the screen: never what the cell holds.
        auto byte = static_cast<std::uint8_t>(0xB0 + step / SCREEN_CELLS % 3);
        ++step;
        measured.console().write_chars({cell % SCREEN_COLUMNS, cell / SCREEN_COLUMNS}, {&byte, 1});
        measured.console().flush();
        bytes += measured.take_written();
    }
    report(state, bytes);
}
BENCHMARK(BM_OneChangedCell)->ArgName("cursor_visible")->Arg(0)->Arg(1);

// The same cell toggled back and forth, as a ticking clock does: ncurses moves there cheaply.
void BM_OneCellTicking(benchmark::State& state) {
    MeasuredConsole measured(false);
    std::int64_t bytes = 0;
    std::uint8_t digit = '0';
    for (auto _ : state) {
        digit = digit == '9' ? '0' : static_cast<std::uint8_t>(digit + 1);
        measured.console().write_chars({70, 1}, {&digit, 1});
        measured.console().flush();
        bytes += measured.take_written();
    }
    report(state, bytes);
}
BENCHMARK(BM_OneCellTicking);

}  // namespace

BENCHMARK_MAIN();
