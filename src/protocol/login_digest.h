// The login's response digest: proves knowledge of the console password without sending it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/wire.h"

namespace varnel::protocol {

// Only this many leading password bytes take part; a longer password is cut.
inline constexpr std::size_t PASSWORD_BYTES_USED = 32;

// MD5(MD5(first 32 password bytes) followed by the 4 challenge bytes), the AUTH_RESPONSE payload.
// `challenge_payload` is the AUTH_CHALLENGE payload as received; bytes after the fourth are
// ignored. None when it holds fewer than 4 bytes or MD5 is unavailable (a FIPS-only libcrypto).
// The copies of the password and of the inner digest (which is as good as the password to
// anyone replaying this exchange) are wiped before returning.
std::optional<Digest> login_digest(std::string_view password,
                                   std::span<const std::uint8_t> challenge_payload);

}  // namespace varnel::protocol
