// Code pages: which one the user's locale implies, and the glyph each byte shows.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace varnel::platform {

// The OEM code page that Windows would pick for a locale name such as "ru_RU.UTF-8":
// 866, 852, 850 or 437.
unsigned oem_code_page_for_locale(std::string_view locale_name);
// The same, for the locale named by LC_ALL, LC_CTYPE or LANG (the first one set and not empty).
unsigned oem_code_page_from_environment();

// The glyph of every byte of one code page, as Unicode code points. Bytes 1 to 31 and 127 show
// the classic glyphs (a smiley, arrows, the house) and never a control character; byte 0 and
// bytes the page does not define show as a blank and '?' respectively.
class CodePageGlyphs {
public:
    explicit CodePageGlyphs(unsigned code_page);
    unsigned code_page() const { return code_page_; }
    char32_t glyph(unsigned char byte) const { return glyphs_[byte]; }
    // The byte that shows this code point, or 0 when the page has none.
    unsigned char byte_for(char32_t code_point) const;

private:
    unsigned code_page_;
    std::array<char32_t, 256> glyphs_{};
};

// UTF-8 form of one code point, for writing glyphs to a terminal or a test's expectations.
std::string utf8_encode(char32_t code_point);

}  // namespace varnel::platform
