// A recording of what the terminal shows, written as it happens in the asciicast v2 format: a
// header line, then one output event per refresh. Keys never reach it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/terminal/screen_frame.h"

namespace varnel::platform {

class ScreenRecording {
public:
    // Makes the file anew, readable by its owner only, and writes the header (80 x 25, the time
    // now, the title). Whatever was at the path before, a symlink included, is replaced, never
    // written through. None when the file cannot be made, with the system's reason in `error`.
    static std::unique_ptr<ScreenRecording> create(const std::string& path, std::string_view title,
                                                   std::string& error);
    ScreenRecording(const ScreenRecording&) = delete;
    ScreenRecording& operator=(const ScreenRecording&) = delete;

    // Appends one event with what changed since the last frame, nothing when nothing did. Each
    // event leaves the program in one write, so a process that dies at any point leaves every
    // earlier event whole. One thread at a time.
    void record(const ScreenFrame& frame, GlyphTable glyphs);

    // While a secret is typed: the screen stays as last recorded, with no event until release().
    // After it, the cells that changed meanwhile (a masked field's stars) and the cursor that
    // moved with them are recorded as they were before the hold until they change again, so a
    // box left drawn shows neither the secret's length nor the rhythm of its keys.
    void hold() { held_ = true; }
    void release(const ScreenFrame& now);

    // Why the recording stopped (a write failed or was cut short); none while it goes on. The
    // file then ends with the last event written whole. Read it after the last record().
    const std::optional<std::string>& failure() const { return failure_; }

private:
    ScreenRecording(UniqueFd fd, std::chrono::steady_clock::time_point start);
    void write_line(const std::string& line);
    ScreenFrame veiled(const ScreenFrame& frame);

    // A cell typed into while held, recorded as it was before until it shows something else.
    struct VeiledCell {
        std::size_t index;
        Cell typed;
        Cell shown;
    };

    UniqueFd fd_;
    std::chrono::steady_clock::time_point start_;
    std::optional<ScreenFrame> last_;
    bool held_ = false;
    std::vector<VeiledCell> veil_;
    std::optional<std::pair<Coord, Coord>> veiled_cursor_;  // typed position, shown position
    std::size_t whole_size_ = 0;  // bytes of the file in whole lines
    std::optional<std::string> failure_;
};

// The asciicast lines, for the recording and its tests. Text is escaped as JSON; the title keeps
// printable ASCII only, since it may come from a command line in any encoding.
std::string asciicast_header(long long unix_time, std::string_view title);
std::string asciicast_output_event(double seconds, std::string_view output);

}  // namespace varnel::platform
