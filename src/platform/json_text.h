// JSON string literals for the program's own output: script mode's dumps, the server list and
// the screen recording.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varnel::platform {

// `text` as a JSON string literal: quotes and backslashes escaped, control characters (DEL
// included) as \u00XX. Bytes from 0x80 up are written by `high_byte` when it is given (a
// server's text, read as its code page's glyphs), else as they are (text that is UTF-8 already).
std::string json_string_literal(std::string_view text,
                                const std::function<std::string(unsigned char)>& high_byte = {});

}  // namespace varnel::platform
