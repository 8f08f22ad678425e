// Code-page bytes to code points through MultiByteToWideChar.
#include "platform/code_page_conversion.h"

#include <windows.h>

namespace varnel::platform {

bool convert_code_page_bytes(unsigned code_page, std::array<char32_t, 256>& code_points) {
    if (!IsValidCodePage(code_page)) return false;
    for (int byte = 0; byte < 256; ++byte) {
        const char in = static_cast<char>(byte);
        wchar_t out[2] = {};
        // Every page the program uses is single-byte, so one byte is one UTF-16 unit.
        const int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, &in, 1, out, 2);
        code_points[byte] = length == 1 ? static_cast<char32_t>(out[0]) : 0;
    }
    return true;
}

}  // namespace varnel::platform
