// The TLS offer and its answer, each builder beside its reader.
#include "protocol/tls_offer.h"

#include <algorithm>

namespace varnel::protocol {

std::vector<std::uint8_t> build_auth_challenge(std::span<const std::uint8_t, CHALLENGE_SIZE> challenge,
                                               bool offer_tls) {
    // Counted before the packet exists, since both copies below write into its payload: 4 bytes
    // for the challenge alone, 4 + 5 = 9 with the offer.
    const int length = static_cast<int>(CHALLENGE_SIZE + (offer_tls ? TLS_OFFER.size() : 0));
    Packet packet = packet_new(AUTH_CHALLENGE, 0, length);
    std::span<std::uint8_t> payload = packet_payload(packet);
    std::ranges::copy(challenge, payload.begin());
    if (offer_tls) std::ranges::copy(TLS_OFFER, payload.begin() + CHALLENGE_SIZE);
    // Returning a member of a local does not move by itself; the buffer would be copied.
    return std::move(packet.buffer);
}

bool challenge_offers_tls(std::span<const std::uint8_t> challenge_payload) {
    // Guards the subspan below, which is undefined past the end: 8 bytes mean no offer, 9 or more
    // are compared.
    if (challenge_payload.size() < CHALLENGE_SIZE + TLS_OFFER.size()) return false;
    return std::ranges::equal(challenge_payload.subspan(CHALLENGE_SIZE, TLS_OFFER.size()), TLS_OFFER);
}

bool relay_offers_tls(std::span<const std::uint8_t> ready_payload) {
    // No challenge precedes the offer here, so it is matched from byte 0; the size test keeps
    // first() within a short or empty payload.
    return ready_payload.size() >= TLS_OFFER.size() && std::ranges::equal(ready_payload.first(TLS_OFFER.size()), TLS_OFFER);
}

std::vector<std::uint8_t> build_tls_start() { return std::move(packet_new(TLS_START, 0, 0).buffer); }

}  // namespace varnel::protocol
