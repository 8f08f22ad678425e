// The one rule for text shown from outside: control bytes become '?'.
#include "platform/terminal_safe_text.h"

namespace varnel::platform {

bool is_terminal_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F); }

std::string terminal_safe_text(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        if (is_terminal_control(static_cast<unsigned char>(c))) c = '?';
    }
    return shown;
}

}  // namespace varnel::platform
