// The keys of a US keyboard: which key types an ASCII character and what Shift and Ctrl make
// of it. One table for keys typed at the terminal and keys named in scripts.
#pragma once

#include <cstdint>
#include <optional>

namespace varnel::platform {

// The Windows virtual key of a printable ASCII character on a US keyboard, 0 for others.
std::uint16_t virtual_key_of(char32_t c);
// Whether the character is typed with Shift held ('A', '!', '*', ...).
bool is_shifted_char(char32_t c);
// The character Shift makes of an ASCII key on a US keyboard ('a' -> 'A', '1' -> '!');
// other characters unchanged.
char32_t shifted_char(char32_t c);
// The control byte that Ctrl makes of an ASCII key (the kitty protocol's legacy table:
// letters 1 to 26, '[' 27, '2' 0, ...), or none when Ctrl leaves the key alone.
std::optional<std::uint8_t> ctrl_char(char32_t c);

}  // namespace varnel::platform
