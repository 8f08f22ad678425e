// Code-page bytes to code points through glibc's iconv.
#include "platform/code_page_conversion.h"

#include <iconv.h>

#include <string>

namespace varnel::platform {
namespace {

// One byte through iconv; 0 when the page leaves the byte undefined.
char32_t convert_byte(iconv_t converter, unsigned char byte) {
    char in[1] = {static_cast<char>(byte)};
    unsigned char out[8] = {};
    char* in_pointer = in;
    char* out_pointer = reinterpret_cast<char*>(out);
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    // Puts the converter back in its initial state, so a byte that failed or was left incomplete
    // cannot affect the next one.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left) == static_cast<std::size_t>(-1)) {
        return 0;
    }
    // One code point in UTF-32LE is exactly four bytes; a byte that yields none or two counts as
    // undefined.
    if (sizeof out - out_left != 4) return 0;
    // Low byte first: 00 25 00 00 becomes 0x2500.
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
}

}  // namespace

// Each byte is converted by itself, so a lead byte of a multibyte page gives 0. On false,
// code_points is left untouched.
bool convert_code_page_bytes(unsigned code_page, std::array<char32_t, 256>& code_points) {
    const std::string name = "CP" + std::to_string(code_page);
    iconv_t converter = iconv_open("UTF-32LE", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    for (int byte = 0; byte < 256; ++byte) {
        code_points[byte] = convert_byte(converter, static_cast<unsigned char>(byte));
    }
    iconv_close(converter);
    return true;
}

}  // namespace varnel::platform
