// Why a relay would not connect, told to the clients that ask. A relay of the original kind only
// closes the connection, and its reason (target not allowed, refused, timed out) stays in its
// log; a client that knows the relay is of this family (it offered TLS in its greeting) asks,
// after the target's name and its NUL, where such a relay reads nothing. A relay of this family
// then sends PROXY_REFUSED with the reason before it closes; a client of the original kind never
// asks, so never gets one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.h"

namespace varnel::protocol {

// Relay to client; not a number the original catalogue uses.
inline constexpr std::uint32_t PROXY_REFUSED = 13;

// After the host's NUL in PROXY_CONNECT: a mark and the version of this extension.
inline constexpr std::array<std::uint8_t, 5> REASON_WANTED = {'V', 'W', 'H', 'Y', 1};

// The longest reason sent or shown; a longer one is cut.
inline constexpr std::size_t REFUSAL_REASON_MAX = 100;

// PROXY_CONNECT for the target that asks for the reason of a refusal. None where
// build_proxy_connect gives none; without the question when it would not fit.
std::optional<std::vector<std::uint8_t>> build_proxy_connect_asking_why(std::string_view target_host,
                                                                        std::uint16_t target_port, bool use_spx);
// Whether a received PROXY_CONNECT asks for the reason.
bool asks_for_refusal_reason(const Message& proxy_connect);

std::vector<std::uint8_t> build_proxy_refused(std::string_view reason);
// The reason in a PROXY_REFUSED, cut to REFUSAL_REASON_MAX, with every byte that is not
// printable ASCII replaced: it is shown to the user. None for another message type.
std::optional<std::string> parse_proxy_refused(const Message& message);

}  // namespace varnel::protocol
