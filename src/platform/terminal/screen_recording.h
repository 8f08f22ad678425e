// A recording of what the terminal shows, written as it happens in the asciicast v2 format: a
// header line, then one output event per refresh. Keys never reach it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal/screen_frame.h"

namespace varnel::platform {

class ScreenRecording {
public:
    // Creates or empties the file and writes the header (80 x 25, the time now, the title).
    // None when the file cannot be written, with the system's reason in `error`.
    static std::unique_ptr<ScreenRecording> create(const std::string& path, std::string_view title,
                                                   std::string& error);
    ~ScreenRecording();
    ScreenRecording(const ScreenRecording&) = delete;
    ScreenRecording& operator=(const ScreenRecording&) = delete;

    // Appends one event with what changed since the last frame, nothing when nothing did. Each
    // event leaves the program in one write, so a process that dies at any point leaves every
    // earlier event whole. One thread at a time.
    void record(const ScreenFrame& frame, GlyphTable glyphs);

private:
    ScreenRecording(int fd, std::chrono::steady_clock::time_point start);
    void write_line(const std::string& line);

    int fd_;
    std::chrono::steady_clock::time_point start_;
    std::optional<ScreenFrame> last_;
};

// The asciicast lines, for the recording and its tests. Text is escaped as JSON; the title keeps
// printable ASCII only, since it may come from a command line in any encoding.
std::string asciicast_header(long long unix_time, std::string_view title);
std::string asciicast_output_event(double seconds, std::string_view output);

}  // namespace varnel::platform
