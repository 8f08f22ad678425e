// One cell of the 80 x 25 grid as the terminal backend keeps it: a code-page byte and its
// Windows attribute.
#pragma once

#include <cstdint>

namespace varnel::platform {

struct TerminalCell {
    std::uint8_t byte = ' ';
    std::uint16_t attribute = 0x07;
    bool operator==(const TerminalCell&) const = default;
};

}  // namespace varnel::platform
