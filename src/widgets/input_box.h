// One-line text entry in a frame, plain or masked, driven by its own console-input loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/secret_text.h"

namespace varnel::widgets {

// Draws a box at (column, row) as its top left corner, three rows high and prompt + maximum + 3
// cells wide, and reads keys until Enter (the typed text, possibly empty, becomes the caller's)
// or Esc (none). Accepts at most `maximum_length` printable characters (32 to 126); with `masked`
// each shows as "*". The text may be a password, so it is held as a secret from the first key
// on and wiped when dropped; a masked box is recorded once, empty, however many keys are typed. Leaves the box drawn and the cursor visible. Main thread.
// A caption, when given, names what the text is for on the top border (cut to fit).
std::optional<platform::SecretText> input_box(std::string_view prompt, int column, int row,
                                     std::size_t maximum_length, bool masked,
                                     std::string_view caption = {});

}  // namespace varnel::widgets
