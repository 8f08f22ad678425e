// The asciicast v2 file: JSON lines, each handed to the system in one write.
#include "platform/terminal/screen_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace varnel::platform {
namespace {

// The output is UTF-8 of our own making; only quotes, backslashes and controls need escapes.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char byte : text) {
        auto code = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += byte;
        } else if (code < 0x20 || code == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
            out += escaped;
        } else {
            out += byte;
        }
    }
    out += '"';
}

std::string printable_ascii(std::string_view text) {
    std::string plain;
    for (char byte : text) plain += (byte >= 0x20 && byte < 0x7F) ? byte : '?';
    return plain;
}

}  // namespace

std::string asciicast_header(long long unix_time, std::string_view title) {
    std::string line = "{\"version\": 2, \"width\": " + std::to_string(SCREEN_COLUMNS) +
                       ", \"height\": " + std::to_string(SCREEN_ROWS) +
                       ", \"timestamp\": " + std::to_string(unix_time) + ", \"title\": ";
    append_json_string(line, printable_ascii(title));
    line += "}\n";
    return line;
}

std::string asciicast_output_event(double seconds, std::string_view output) {
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", seconds);
    std::string line = std::string("[") + time + ", \"o\", ";
    append_json_string(line, output);
    line += "]\n";
    return line;
}

std::unique_ptr<ScreenRecording> ScreenRecording::create(const std::string& path,
                                                         std::string_view title, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<ScreenRecording> recording(
        new ScreenRecording(fd, std::chrono::steady_clock::now()));
    recording->write_line(asciicast_header(static_cast<long long>(std::time(nullptr)), title));
    return recording;
}

ScreenRecording::ScreenRecording(int fd, std::chrono::steady_clock::time_point start)
    : fd_(fd), start_(start) {}

ScreenRecording::~ScreenRecording() { ::close(fd_); }

void ScreenRecording::record(const ScreenFrame& frame, GlyphTable glyphs) {
    if (last_ && *last_ == frame) return;
    std::string output = frame_update(last_ ? &*last_ : nullptr, frame, glyphs);
    last_ = frame;
    if (output.empty()) return;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    write_line(asciicast_output_event(elapsed.count(), output));
}

// A signal that ends the process lands between writes to a regular file, never inside one, so
// one write per line leaves no line cut short. A short write (a full disk) loses the rest.
void ScreenRecording::write_line(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t result = ::write(fd_, line.data() + written, line.size() - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return;
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace varnel::platform
