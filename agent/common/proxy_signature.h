// The twelve bytes that open every PROXY protocol header of version 2: the relay writes them, the
// agent reads them, and the relay refuses a client whose own bytes begin with them.
#pragma once

#include <array>
#include <cstdint>

namespace varnel::agent {

// No text protocol can start with them: a carriage return, a line feed, a NUL, "QUIT".
inline constexpr std::array<std::uint8_t, 12> PROXY_V2_SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                                    0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

}  // namespace varnel::agent
