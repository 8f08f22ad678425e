// The reason for a relay's refusal: the question in PROXY_CONNECT and the answer.
#include "protocol/relay_refusal.h"

#include <algorithm>

namespace varnel::protocol {

// Builds and reads both sides of the refusal exchange: the mark appended after the host's NUL in
// the connect packet, and the reply that carries the reason as text. The reason's length is capped
// on building and again on parsing, so neither side relies on the other.
std::optional<std::vector<std::uint8_t>> build_proxy_connect_asking_why(std::string_view target_host,
                                                                        std::uint16_t target_port, bool use_spx) {
    std::optional<std::vector<std::uint8_t>> packet = build_proxy_connect(target_host, target_port, use_spx);
    if (!packet) return packet;
    // With a 10-byte host this is 10 + 1 + 5 = 16, written into the first two bytes as 0 and 16,
    // high byte first.
    const std::size_t payload_length = target_host.size() + 1 + REASON_WANTED.size();
    if (payload_length > MAX_PAYLOAD_LENGTH) return packet;
    packet->insert(packet->end(), REASON_WANTED.begin(), REASON_WANTED.end());
    (*packet)[0] = static_cast<std::uint8_t>(payload_length >> 8);
    (*packet)[1] = static_cast<std::uint8_t>(payload_length & 0xFF);
    return packet;
}

bool asks_for_refusal_reason(const Message& proxy_connect) {
    if (proxy_connect.type != PROXY_CONNECT) return false;
    const auto nul = std::ranges::find(proxy_connect.payload, std::uint8_t{0});
    if (nul == proxy_connect.payload.end()) return false;
    // When the NUL is the last byte this span is empty, and the size test below then stops first()
    // from reaching past its end.
    const std::span<const std::uint8_t> after(nul + 1, proxy_connect.payload.end());
    return after.size() >= REASON_WANTED.size() && std::ranges::equal(after.first(REASON_WANTED.size()), REASON_WANTED);
}

std::vector<std::uint8_t> build_proxy_refused(std::string_view reason) {
    reason = reason.substr(0, REFUSAL_REASON_MAX);
    Packet packet = packet_new(PROXY_REFUSED, 0, static_cast<int>(reason.size()));
    std::ranges::copy(reason, packet_payload(packet).begin());
    return std::move(packet.buffer);
}

std::optional<std::string> parse_proxy_refused(const Message& message) {
    if (message.type != PROXY_REFUSED) return std::nullopt;
    std::string reason;
    for (std::uint8_t byte : std::span(message.payload).first(std::min(message.payload.size(), REFUSAL_REASON_MAX))) {
        // A NUL ends the reason early; an empty payload gives an empty string, not none.
        if (byte == 0) break;
        reason += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    return reason;
}

}  // namespace varnel::protocol
