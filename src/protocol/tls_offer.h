// How a server offers TLS and a client takes it, inside the original exchange and invisible to
// peers of the original kind. The agent's AUTH_CHALLENGE carries the offer after its four
// challenge bytes, which such clients ignore; a client that takes it sends TLS_START where it
// would have sent AUTH_RESPONSE, and the TLS handshake follows on the same connection. Inside
// TLS the login starts again with a fresh challenge. A server of the original kind never makes
// the offer, so it never sees TLS_START.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/wire.h"

namespace varnel::protocol {

// Client to server; not a number the original catalogue uses.
inline constexpr std::uint32_t TLS_START = 12;

// After the challenge: a mark and the version of this extension.
inline constexpr std::array<std::uint8_t, 5> TLS_OFFER = {'V', 'T', 'L', 'S', 1};

// The AUTH_CHALLENGE packet, with the offer when `offer_tls`.
std::vector<std::uint8_t> build_auth_challenge(std::span<const std::uint8_t, CHALLENGE_SIZE> challenge,
                                               bool offer_tls);
// Whether an AUTH_CHALLENGE payload carries the offer. Bytes after the offer are left for later
// versions and ignored.
bool challenge_offers_tls(std::span<const std::uint8_t> challenge_payload);

// A relay makes the same offer as the whole payload of its PROXY_READY, which clients of the
// original kind never read; TLS then starts before the client names its target.
bool relay_offers_tls(std::span<const std::uint8_t> ready_payload);

std::vector<std::uint8_t> build_tls_start();

}  // namespace varnel::protocol
