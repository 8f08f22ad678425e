// Turns raw terminal bytes into Windows-style key events. Pure: no I/O, no clock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/key_event.h"

namespace varnel::platform {

// How long a lone Escape may wait for the rest of a sequence before it counts as the Esc key.
constexpr int LONE_ESCAPE_DELAY_MS = 50;

struct KeyDecodeResult {
    std::vector<KeyEvent> events;
    // Bytes of the input that were used up (decoded or dropped). The rest is the start of a
    // sequence that needs more bytes; the caller keeps it and calls again with more appended.
    std::size_t consumed = 0;
};

// Decodes as much of `pending` as possible: win32-input-mode events, kitty keyboard protocol
// events, xterm legacy keys (including the application keypad) and UTF-8 text. Unknown or broken
// sequences are consumed whole and dropped. `input_idle` says that no byte has arrived for
// LONE_ESCAPE_DELAY_MS: an unfinished sequence is then decoded as far as it goes (a lone Escape
// becomes the Esc key), so the result always consumes everything when input_idle is set.
// `code_page` is the console's output code page, used to give characters their byte value.
KeyDecodeResult decode_keys(std::span<const std::uint8_t> pending, bool input_idle,
                            unsigned code_page = 437);

}  // namespace varnel::platform
