// The system's own code-page conversion, under the portable glyph tables of code_page.h.
#pragma once

#include <array>

namespace varnel::platform {

// Every byte of the code page as a Unicode code point, 0 where the page leaves a byte undefined.
// False when the system does not know the page.
bool convert_code_page_bytes(unsigned code_page, std::array<char32_t, 256>& code_points);

}  // namespace varnel::platform
