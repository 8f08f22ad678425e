// JSON string literals for the program's own output.
#include "platform/json_text.h"

#include <cstdio>

namespace varnel::platform {

// Builds the literal in one pass over single bytes, so a multi-byte UTF-8 character passes through
// unchanged when `high_byte` is empty.
std::string json_string_literal(std::string_view text, const std::function<std::string(unsigned char)>& high_byte) {
    std::string out = "\"";
    // Unsigned, because a signed char would make bytes from 0x80 up negative and send them to the
    // control-character branch.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c >= 0x80 && high_byte) {
            out += high_byte(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace varnel::platform
