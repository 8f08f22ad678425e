// MD5 (RFC 1321) of a byte buffer, from the system's own cryptography library.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace varnel::platform {

using Md5Digest = std::array<std::uint8_t, 16>;

// False, output unspecified, when the system offers no MD5 (a FIPS-only configuration). Any
// thread. The library's working state holds the input while it runs and is released wiped.
bool md5_digest(std::span<const std::uint8_t> input, Md5Digest& output);

}  // namespace varnel::platform
