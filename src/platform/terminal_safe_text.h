// Text from the network made safe to show: no byte of it may reach a terminal as a control.
#pragma once

#include <string>
#include <string_view>

namespace varnel::platform {

// Whether a terminal may take the byte as a control: C0 (below 0x20), DEL, and C1 (0x80 to
// 0x9F), which terminals obey as bytes and which also ends every UTF-8 form of a C1 control.
bool is_terminal_control(unsigned char byte);

// `text` with every control byte replaced by '?'; other bytes, code-page glyphs included, kept.
std::string terminal_safe_text(std::string_view text);

}  // namespace varnel::platform
