// On POSIX systems the program's console is the terminal it was started from.
#include "platform/console.h"
#include "platform/terminal/screen_recording.h"
#include "platform/terminal/terminal_console.h"

namespace varnel::platform {

std::shared_ptr<ScreenRecording> open_screen_recording(const std::string& path,
                                                       std::string_view title, std::string& error) {
    return ScreenRecording::create(path, title, error);
}

std::optional<std::string> screen_recording_failure(const ScreenRecording& recording) {
    return recording.failure();
}

std::unique_ptr<Console> make_system_console(std::shared_ptr<ScreenRecording> recording) {
    return make_terminal_console({.recording = std::move(recording)});
}

}  // namespace varnel::platform
