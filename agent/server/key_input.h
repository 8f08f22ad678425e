// KEY codes back into the bytes a terminal sends for that key.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::agent {

// A KeyCode carries a character in its high byte or, for keys without one, a PC keyboard scan
// code in its low byte. Characters become themselves (code page 437 bytes above 127 become
// UTF-8), Enter a carriage return, Backspace DEL; cursor, editing and function keys their xterm
// sequences with any Shift, Ctrl or Alt modifier; Alt with a letter an Escape prefix. Empty for
// codes that no key produces.
std::string terminal_input_for_key(std::uint16_t key_code);

}  // namespace varnel::agent
