// One emulated 80 x 25 terminal: program output in, the client's screen image and cursor out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "protocol/screen_decoder.h"

struct VTerm;
struct VTermScreen;

namespace varnel::agent {

inline constexpr int SCREEN_COLUMNS = 80;
inline constexpr int SCREEN_ROWS = 25;
inline constexpr std::uint8_t CURSOR_HIDDEN = protocol::CURSOR_HIDDEN;

// What a client is shown of a screen: the image and the cursor (CURSOR_HIDDEN in both
// coordinates when the program hid it).
struct ScreenPicture {
    protocol::ScreenImage image{};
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
    // The picture as the emulator has it now. Only the cells the emulator reported changed since
    // the last call are mapped again (in each row, from the first to the last of them); the rest
    // are kept from then.
    const ScreenPicture& picture();

    // The columns [first, end) of a row that changed; empty when first == end.
    struct DamagedColumns {
        int first = 0;
        int end = 0;
    };
    // What the emulator's callbacks leave for picture(); public only for them.
    struct Notes {
        bool cursor_visible = true;
        // Set by a change of (nearly) the whole screen, a scroll or a clear: a fast scroll reports
        // one per line, and then the cells it writes need no bookkeeping until the next picture.
        bool all_damaged = true;
        std::array<DamagedColumns, SCREEN_ROWS> damaged{};
    };

private:
    void map_cells(int row, DamagedColumns columns);

    VTerm* terminal_ = nullptr;
    VTermScreen* screen_ = nullptr;
    Notes notes_;
    ScreenPicture picture_;
    std::function<void(std::span<const char>)> reply_;
};

}  // namespace varnel::agent
