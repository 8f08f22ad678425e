// Limits of the key decoder: how long an unfinished sequence may be before it is dropped.
#pragma once

#include <cstddef>

namespace varnel::platform {

// Longest parameter and intermediate part of a CSI sequence (the bytes between "ESC [" and
// the final byte). One byte more and the sequence is dropped up to and including that byte.
constexpr std::size_t KEY_DECODER_MAX_CSI_BODY = 64;
// Longest OSC, DCS or APC string (a terminal's reply) the decoder waits for, counted from its
// ESC. Once that many bytes have come without the string's end, they are dropped.
constexpr std::size_t KEY_DECODER_MAX_STRING = 1024;
// decode_keys never leaves more than this many bytes unconsumed: the unconsumed tail is always
// the unfinished start of one sequence, and the longest one it waits for is a string.
constexpr std::size_t KEY_DECODER_MAX_PENDING = KEY_DECODER_MAX_STRING;

static_assert(KEY_DECODER_MAX_CSI_BODY + 3 <= KEY_DECODER_MAX_PENDING);

}  // namespace varnel::platform
