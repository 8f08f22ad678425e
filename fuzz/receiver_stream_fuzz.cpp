// Fuzzes the receiver's framing: arbitrary bytes in arbitrary cuts must give back exactly the
// messages they hold, each with the payload its header announced, and nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "protocol/message_framer.h"

namespace {

using varnel::protocol::Message;

constexpr std::size_t MAX_INPUT = 1 << 18;

// The bytes a message came from, rebuilt from the record: big-endian header, then the payload.
void append_wire_form(const Message& message, std::vector<std::uint8_t>& out) {
    const auto length = static_cast<std::uint32_t>(message.payload_length);
    const std::uint8_t header[8] = {
        static_cast<std::uint8_t>(length >> 8),          static_cast<std::uint8_t>(length),
        static_cast<std::uint8_t>(message.type >> 8),    static_cast<std::uint8_t>(message.type),
        static_cast<std::uint8_t>(message.parameter >> 24),
        static_cast<std::uint8_t>(message.parameter >> 16),
        static_cast<std::uint8_t>(message.parameter >> 8),
        static_cast<std::uint8_t>(message.parameter),
    };
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), message.payload.begin(), message.payload.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > MAX_INPUT) return 0;
    // The first byte chooses how the stream is cut, as recv might cut it.
    const std::size_t chunk = std::size_t{data[0]} * 97 % 9000 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    varnel::protocol::MessageFramer framer;
    std::vector<std::uint8_t> rebuilt;
    auto deliver = [&](Message message) {
        require(message.payload_length >= 0 && message.payload_length <= 65535);
        require(message.payload.size() == static_cast<std::size_t>(message.payload_length));
        require(message.type <= 0xFFFF);
        append_wire_form(message, rebuilt);
    };
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto piece = stream.subspan(at, std::min(chunk, stream.size() - at));
        require(framer.feed(piece, deliver) == piece.size());
        require(framer.next_space().size() > 0);
    }
    // Whole messages come back byte for byte; what is left over is one unfinished message.
    require(rebuilt.size() <= stream.size());
    require(std::equal(rebuilt.begin(), rebuilt.end(), stream.begin()));
    require(framer.mid_message() == (rebuilt.size() != stream.size()));
    require(stream.size() - rebuilt.size() < 8 + 65535);
    return 0;
}
