// The asciicast v2 file: JSON lines, each handed to the system in one write.
#include "platform/terminal/screen_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/json_text.h"

namespace varnel::platform {
namespace {

std::string printable_ascii(std::string_view text) {
    std::string plain;
    for (char byte : text) plain += (byte >= 0x20 && byte < 0x7F) ? byte : '?';
    return plain;
}

// Opens a file of a new name in the folder of `path`, created by this call and no other, with
// the name in `made`; -1 with errno set when none can be made.
int create_beside(const std::string& path, std::string& made) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device seed;
    std::minstd_rand random(seed());
    for (int tries = 0; tries < 100; ++tries) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        made = folder + "." + name + suffix;
        int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

std::string asciicast_header(long long unix_time, std::string_view title) {
    std::string line = "{\"version\": 2, \"width\": " + std::to_string(SCREEN_COLUMNS) +
                       ", \"height\": " + std::to_string(SCREEN_ROWS) +
                       ", \"timestamp\": " + std::to_string(unix_time) + ", \"title\": ";
    line += json_string_literal(printable_ascii(title));
    line += "}\n";
    return line;
}

std::string asciicast_output_event(double seconds, std::string_view output) {
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", seconds);
    std::string line = std::string("[") + time + ", \"o\", ";
    line += json_string_literal(output);
    line += "]\n";
    return line;
}

// The file is made new beside the target and renamed over it: nobody else can have opened it,
// its mode is the owner's alone whatever the umask allows, and a symlink at the target is
// replaced rather than followed to a file of someone else's choosing. The rename comes at once,
// after the header, so a process that dies leaves its recording under the name it was given.
std::unique_ptr<ScreenRecording> ScreenRecording::create(const std::string& path,
                                                         std::string_view title, std::string& error) {
    std::string made;
    UniqueFd fd(create_beside(path, made));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<ScreenRecording> recording(
        new ScreenRecording(std::move(fd), std::chrono::steady_clock::now()));
    recording->write_line(asciicast_header(static_cast<long long>(std::time(nullptr)), title));
    if (recording->failure_ || ::rename(made.c_str(), path.c_str()) != 0) {
        error = recording->failure_ ? *recording->failure_ : std::strerror(errno);
        ::unlink(made.c_str());
        return nullptr;
    }
    return recording;
}

ScreenRecording::ScreenRecording(UniqueFd fd, std::chrono::steady_clock::time_point start)
    : fd_(std::move(fd)), start_(start) {}

void ScreenRecording::record(const ScreenFrame& typed, GlyphTable glyphs) {
    if (failure_ || held_) return;
    const ScreenFrame frame = veiled(typed);
    if (last_ && *last_ == frame) return;
    std::string output = frame_update(last_ ? &*last_ : nullptr, frame, glyphs);
    last_ = frame;
    if (output.empty()) return;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    write_line(asciicast_output_event(elapsed.count(), output));
}

void ScreenRecording::release(const ScreenFrame& now) {
    held_ = false;
    if (!last_) return;
    for (std::size_t i = 0; i < now.cells.size(); ++i) {
        if (now.cells[i] != last_->cells[i]) veil_.push_back({i, now.cells[i], last_->cells[i]});
    }
    if (now.cursor != last_->cursor) veiled_cursor_.emplace(now.cursor, last_->cursor);
}

// Each part of the veil lasts until the screen shows something else there.
ScreenFrame ScreenRecording::veiled(const ScreenFrame& frame) {
    std::erase_if(veil_, [&](const VeiledCell& cell) { return frame.cells[cell.index] != cell.typed; });
    if (veiled_cursor_ && frame.cursor != veiled_cursor_->first) veiled_cursor_.reset();
    if (veil_.empty() && !veiled_cursor_) return frame;
    ScreenFrame shown = frame;
    for (const VeiledCell& cell : veil_) shown.cells[cell.index] = cell.shown;
    if (veiled_cursor_) shown.cursor = veiled_cursor_->second;
    return shown;
}

// A signal that ends the process lands between writes to a regular file, never inside one, so
// one write per line leaves no line cut short. A write that fails or is cut short (a full disk)
// ends the recording: the cut line is taken off again where the system allows, so the file
// still plays up to the last whole event, and nothing is ever written after it.
void ScreenRecording::write_line(const std::string& line) {
    if (failure_) return;
    ssize_t result;
    do {
        result = ::write(fd_.get(), line.data(), line.size());
    } while (result < 0 && errno == EINTR);
    if (result == static_cast<ssize_t>(line.size())) {
        whole_size_ += line.size();
        return;
    }
    if (result < 0) {
        failure_ = std::strerror(errno);
    } else {
        failure_ = "only " + std::to_string(result) + " of " + std::to_string(line.size()) +
                   " bytes written (is the disk full?)";
    }
    if (result > 0 && ::ftruncate(fd_.get(), static_cast<off_t>(whole_size_)) != 0) {
        *failure_ += "; its last line is cut short";
    }
}

}  // namespace varnel::platform
