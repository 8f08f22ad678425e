// Applying a screen update: the screen image, the painted console, cursor, title, acknowledgement.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/screen_decoder.h"
#include "protocol/wire.h"

namespace varnel::session {

using protocol::ScreenImage;
using protocol::UpdateKind;

// The last image decoded, whichever screen it came from; a delta always applies to it. Zero at
// program start and never cleared. Main thread only.
ScreenImage& screen_image();

// Decodes the update and applies it to the screen image; while the session loop owns the
// console (wait count 3) paints the cells it changed (all of them after a full image, or when
// the console may not hold the image), places or hides the cursor and sets the title; then
// acknowledges it with its sequence value, painted or not. Returns 0, or 1 with "Invalid data
// received" in the error slot when the update does not decode: then the image, the console and
// the cursor are untouched and nothing is sent.
// The message's parameter is the screen id; the message stays the caller's. Main thread,
// inside a session, with screen_lock held.
int apply_screen_update(const protocol::Message& message, UpdateKind kind);

// Paints the screen image again, with the cursor and title of the last update applied to it:
// what a pop-up that closed leaves behind, when no update may come to paint over it. Does
// nothing before the first update. Main thread, inside a session, while it owns the console.
void repaint_screen();

// Something other than the image was drawn on the console (a pop-up): the next update paints
// every cell, not only those it changed. Main thread.
void note_console_drawn_over();

// Each attribute byte becomes a console attribute with the byte in its low eight bits. The two
// spans have the same size.
void widen_attributes(std::span<std::uint16_t> destination,
                      std::span<const std::uint8_t> attributes);

}  // namespace varnel::session
