// One emulated 80 x 25 terminal: program output in, the client's screen image and cursor out.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "session/screen_decoder.h"

struct VTerm;
struct VTermScreen;

namespace varnel::agent {

inline constexpr int SCREEN_COLUMNS = 80;
inline constexpr int SCREEN_ROWS = 25;
inline constexpr std::uint8_t CURSOR_HIDDEN = session::CURSOR_HIDDEN;

// What a client is shown of a screen: the image and the cursor (CURSOR_HIDDEN in both
// coordinates when the program hid it).
struct ScreenPicture {
    session::ScreenImage image{};
    std::uint8_t cursor_column = 0;
    std::uint8_t cursor_row = 0;
    bool operator==(const ScreenPicture&) const = default;
};

// Owns the emulator. Not thread-safe; the agent's loop is its only user.
class TerminalScreen {
public:
    // `reply` receives the bytes the terminal answers with (device attribute and cursor position
    // reports), which belong on the program's input.
    explicit TerminalScreen(std::function<void(std::span<const char>)> reply);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    void feed(std::span<const char> program_output);
    // Renders every cell anew; cheap enough to do once per batch of output.
    ScreenPicture picture() const;

private:
    VTerm* terminal_ = nullptr;
    VTermScreen* screen_ = nullptr;
    bool cursor_visible_ = true;
    std::function<void(std::span<const char>)> reply_;
};

}  // namespace varnel::agent
