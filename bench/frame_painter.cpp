// The benchmarks' screen program: redraws every row of an 80 x 25 screen for a set number of frames.
//
// usage: frame_painter FRAMES INTERVAL_MS GO_FILE DONE_FILE
// Waits (at most 60 s) until GO_FILE exists, writes FRAMES frames INTERVAL_MS apart, each one
// write() of a full screen whose rows carry a frame counter, a shifting pattern and a colour that
// changes each frame. Then writes "PID CPU_MS" to DONE_FILE and stays (at most 60 s) so the screen
// stays up while the caller takes its measurements; SIGTERM ends it earlier.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>

namespace {

constexpr int COLUMNS = 80;
constexpr int ROWS = 25;

bool exists(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0;
}

std::string frame_text(int frame) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-=#*";
    constexpr int alphabet_size = sizeof(alphabet) - 1;
    std::string out = "\x1b[H";
    for (int row = 0; row < ROWS; ++row) {
        char head[64];
        const int colour = (frame + row) % 8;
        std::snprintf(head, sizeof head, "\x1b[%d;%dm", 30 + colour, 40 + (7 - colour));
        out += head;
        char label[32];
        const int label_length = std::snprintf(label, sizeof label, "frame %6d row %2d ", frame, row);
        out.append(label, label_length);
        for (int column = label_length; column < COLUMNS; ++column) {
            out += alphabet[(column + frame * 3 + row * 7) % alphabet_size];
        }
        if (row + 1 < ROWS) out += "\r\n";
    }
    out += "\x1b[0m";
    return out;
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
    if (argc != 5) {
        std::fprintf(stderr, "usage: frame_painter FRAMES INTERVAL_MS GO_FILE DONE_FILE\n");
        return 2;
    }
    const int frames = std::atoi(argv[1]);
    const int interval_ms = std::atoi(argv[2]);
    if (frames <= 0 || frames > 1000000 || interval_ms < 0 || interval_ms > 10000) return 2;

    using namespace std::chrono;
    const auto give_up = steady_clock::now() + seconds(60);
    while (!exists(argv[3]) && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));

    write_all("\x1b[2J");
    for (int frame = 0; frame < frames; ++frame) {
        if (!write_all(frame_text(frame))) return 1;
        if (interval_ms > 0) std::this_thread::sleep_for(milliseconds(interval_ms));
    }

    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    const std::string temporary = std::string(argv[4]) + ".part";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(file, "%d %.3f\n", static_cast<int>(::getpid()), cpu_ms);
        std::fclose(file);
        std::rename(temporary.c_str(), argv[4]);
    }
    std::this_thread::sleep_for(seconds(60));
    return 0;
}
