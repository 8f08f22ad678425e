// The benchmarks' screen program: draws one of three workloads on an 80 x 25 screen.
//
// usage: frame_painter MODE COUNT INTERVAL_MS GO_FILE DONE_FILE
//   full       COUNT frames, each one write() redrawing every row with a frame counter, a
//              shifting pattern and a colour that changes each frame;
//   dashboard  a static full screen once, then COUNT frames that each change a few rows (a clock
//              line, a counter, one rotating row of a table), like a monitor refreshing;
//   scroll     COUNT lines of a long file printed one after the other, scrolling the screen; the
//              interval is normally 0 (as fast as the terminal takes them).
// Waits (at most 60 s) until GO_FILE exists, draws, then writes "PID CPU_MS" to DONE_FILE and
// stays (at most 60 s) so the screen stays up while the caller takes its measurements; SIGTERM
// ends it earlier.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int COLUMNS = 80;
constexpr int ROWS = 25;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-=#*";
constexpr int ALPHABET_SIZE = sizeof(ALPHABET) - 1;

bool exists(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

std::string format(const char* pattern, auto... values) {
    char text[256];
    const int length = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::string pattern_row(int frame, int row, int from_column) {
    std::string out;
    for (int column = from_column; column < COLUMNS; ++column) {
        out += ALPHABET[(column + frame * 3 + row * 7) % ALPHABET_SIZE];
    }
    return out;
}

std::string full_frame(int frame) {
    std::string out = "\x1b[H";
    for (int row = 0; row < ROWS; ++row) {
        const int colour = (frame + row) % 8;
        out += format("\x1b[%d;%dm", 30 + colour, 40 + (7 - colour));
        const std::string label = format("frame %6d row %2d ", frame, row);
        out += label + pattern_row(frame, row, static_cast<int>(label.size()));
        if (row + 1 < ROWS) out += "\r\n";
    }
    out += "\x1b[0m";
    return out;
}

// A header, a table of 20 rows, a footer: what stays on the screen between frames.
std::string dashboard_background() {
    std::string out = "\x1b[H\x1b[2J\x1b[1;37;44m" + format("%-80s", " system monitor") + "\x1b[0m";
    for (int row = 0; row < 20; ++row) {
        out += format("\x1b[%d;1H\x1b[36m%-10s\x1b[0m", row + 3, format("proc%02d", row).c_str());
        out += pattern_row(0, row, 10);
    }
    out += "\x1b[25;1H\x1b[7m" + format("%-79s", " q quit  s sort  f filter") + "\x1b[0m";
    return out;
}

// Three rows change: the clock line, a counter at the right of the header, one table row.
std::string dashboard_frame(int frame) {
    std::string out = format("\x1b[2;1H\x1b[33mup %02d:%02d:%02d.%02d  load %d.%02d\x1b[0m", frame / 216000,
                             frame / 3600 % 60, frame / 60 % 60, frame % 60, frame % 4, frame * 7 % 100);
    out += format("\x1b[1;64H\x1b[1;37;44m%8d frames\x1b[0m", frame);
    const int row = frame % 20;
    out += format("\x1b[%d;11H\x1b[32m", row + 3) + pattern_row(frame, row, 10) + "\x1b[0m";
    return out;
}

// Lines of a source listing: a number, then text that differs from line to line.
std::string scroll_line(int line) {
    return format("%6d  ", line) + pattern_row(line, line % 11, 8 + line % 23).substr(0, 60) + "\r\n";
}

bool write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: frame_painter full|dashboard|scroll COUNT INTERVAL_MS GO_FILE DONE_FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int count = std::atoi(argv[2]);
    const int interval_ms = std::atoi(argv[3]);
    if ((mode != "full" && mode != "dashboard" && mode != "scroll") || count <= 0 || count > 10000000 ||
        interval_ms < 0 || interval_ms > 10000) {
        return 2;
    }

    using namespace std::chrono;
    const auto give_up = steady_clock::now() + seconds(60);
    // The dashboard's static part is up before the measurement starts.
    if (mode == "dashboard" && !write_all(dashboard_background())) return 1;
    while (!exists(argv[4]) && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));

    if (mode == "full") write_all("\x1b[2J");
    // Paced frames keep to a schedule, so a slow frame does not push the rest back.
    auto next = steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string text = mode == "full" ? full_frame(i) : mode == "dashboard" ? dashboard_frame(i) : scroll_line(i);
        if (!write_all(text)) return 1;
        if (interval_ms > 0) {
            next += milliseconds(interval_ms);
            std::this_thread::sleep_until(next);
        }
    }
    if (mode == "scroll") write_all("-- end of file --");

    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    const std::string temporary = std::string(argv[5]) + ".part";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(file, "%d %.3f\n", static_cast<int>(::getpid()), cpu_ms);
        std::fclose(file);
        std::rename(temporary.c_str(), argv[5]);
    }
    std::this_thread::sleep_for(seconds(60));
    return 0;
}
