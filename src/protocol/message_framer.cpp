// The header-then-payload state machine behind the receiver thread.
#include "protocol/message_framer.h"

#include <algorithm>
#include <utility>

#include "platform/check.h"

namespace varnel::protocol {

// The span covers the missing header bytes first, then the missing payload bytes. It is never
// empty, because commit leaves each phase the moment it is full and a finished message must be
// taken before more is read.
std::span<std::uint8_t> MessageFramer::next_space() {
    VARNEL_CHECK(!complete_ && "take_message before reading on");
    if (!in_payload_) return std::span(header_).subspan(header_filled_);
    return std::span(message_.payload).subspan(payload_filled_);
}

bool MessageFramer::commit(std::size_t count) {
    VARNEL_CHECK(count <= next_space().size());
    if (!in_payload_) {
        header_filled_ += count;
        if (header_filled_ < HEADER_SIZE) return false;
        message_ = parse_header(header_);
        message_.payload.assign(static_cast<std::size_t>(message_.payload_length), 0);
        header_filled_ = 0;
        in_payload_ = true;
        payload_filled_ = 0;
        // The bytes just counted were header bytes, so none of them count towards the payload.
        // Falling through with 0 also completes a message whose payload length is 0 at once,
        // instead of waiting for bytes that never come.
        count = 0;
    }
    payload_filled_ += count;
    if (payload_filled_ < message_.payload.size()) return false;
    in_payload_ = false;
    complete_ = true;
    return true;
}

Message MessageFramer::take_message() {
    VARNEL_CHECK(complete_);
    complete_ = false;
    return std::exchange(message_, Message{});
}

// Partial state survives between calls: a message with a 4-byte payload fed as 10 bytes and then 2
// is copied as 8, 2 and 2, and delivered in the second call.
std::size_t MessageFramer::feed(std::span<const std::uint8_t> bytes,
                                const std::function<void(Message)>& deliver) {
    std::size_t consumed = 0;
    while (consumed < bytes.size()) {
        auto space = next_space();
        const std::size_t count = std::min(space.size(), bytes.size() - consumed);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(consumed), count, space.begin());
        consumed += count;
        if (commit(count)) deliver(take_message());
    }
    return consumed;
}

}  // namespace varnel::protocol
