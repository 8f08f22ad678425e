// Code pages: the locale's OEM page, and byte-to-glyph tables over the system's conversion.
#include "platform/code_page.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/code_page_conversion.h"

namespace varnel::platform {
namespace {

// The glyphs that a PC text screen shows for the control bytes 1 to 31.
constexpr char32_t CLASSIC_CONTROL_GLYPHS[32] = {
    U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
};
// Byte 127 lies outside the table above, so its glyph, the house, is kept apart.
constexpr char32_t CLASSIC_DEL_GLYPH = U'\u2302';

bool in_list(std::string_view language, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), language) != list.end();
}

}  // namespace

unsigned oem_code_page_for_locale(std::string_view locale_name) {
    // "ll_CC.charset@modifier": the language decides, the country only for English.
    std::string_view language = locale_name.substr(0, locale_name.find_first_of("_.@"));
    // For "en_GB.UTF-8" the language is "en", the rest "_GB.UTF-8" and the country "GB". Names
    // without an underscore, such as "C", have an empty country.
    std::string_view rest = locale_name.substr(language.size());
    std::string_view country = rest.starts_with("_") ? rest.substr(1, 2) : std::string_view{};

    if (in_list(language, {"ru", "uk", "be", "bg"})) return 866;
    if (in_list(language, {"cs", "pl", "hu", "sk", "sl", "hr", "ro", "sq"})) return 852;
    if (in_list(language, {"de", "fr", "es", "it", "nl", "pt", "da", "sv", "nb", "nn", "no",
                           "fi", "is", "ca", "eu", "gl", "ga", "lb", "fo", "oc", "br"})) {
        return 850;
    }
    if (language == "en" && in_list(country, {"GB", "IE"})) return 850;
    // Takes every language not listed above as well as English elsewhere, so "en_US" and "C" both
    // end here.
    return 437;
}

unsigned oem_code_page_from_environment() {
    // The order is the POSIX precedence: LC_ALL overrides LC_CTYPE, which overrides LANG. An empty
    // variable counts as unset.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return oem_code_page_for_locale(value);
    }
    return 437;
}

CodePageGlyphs::CodePageGlyphs(unsigned code_page) : code_page_(code_page) {
    std::array<char32_t, 256> converted{};
    if (!convert_code_page_bytes(code_page, converted)) {
        // The stored number changes with the fallback, so code_page() reports the page whose
        // glyphs are really in the table, not the one asked for.
        code_page_ = 437;
        convert_code_page_bytes(437, converted);
    }
    for (int byte = 0; byte < 256; ++byte) {
        char32_t glyph;
        // Bytes below 32 and byte 127 ignore the conversion, which may map them to control
        // characters that would disturb a terminal.
        if (byte < 32) {
            glyph = CLASSIC_CONTROL_GLYPHS[byte];
        } else if (byte == 127) {
            glyph = CLASSIC_DEL_GLYPH;
        } else {
            glyph = converted[byte];
            // Undefined bytes, and any C1 control a page might map to, show as '?'.
            if (glyph == 0 || (glyph >= 0x80 && glyph < 0xA0)) glyph = U'?';
        }
        glyphs_[byte] = glyph;
    }
}

unsigned char CodePageGlyphs::byte_for(char32_t code_point) const {
    // Printable ASCII is taken as the same byte in every page. It also keeps '?' from matching an
    // undefined upper byte, whose glyph is '?' too.
    if (code_point >= 32 && code_point < 127) return static_cast<unsigned char>(code_point);
    // Starts at 128, so a control byte is never returned; if two bytes share a glyph, the lower
    // one wins.
    for (int byte = 128; byte < 256; ++byte) {
        if (glyphs_[byte] == code_point) return static_cast<unsigned char>(byte);
    }
    return 0;
}

// Picks the length by range, one to four bytes, with six bits in each byte after the first: U+00E9
// becomes C3 A9 and U+263A becomes E2 98 BA. The value is not checked, so callers must pass a
// valid code point.
std::string utf8_encode(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

}  // namespace varnel::platform
