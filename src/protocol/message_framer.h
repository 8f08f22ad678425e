// Cuts the received byte stream into Messages: an 8-byte header, then exactly its payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "protocol/wire.h"

namespace varnel::protocol {

// A small state machine with no socket of its own, so that any byte source (the receiver
// thread's socket, a fuzzer) can drive it. It never asks for a byte beyond the message it is
// assembling, so the reader holds nothing that belongs to the next message.
class MessageFramer {
public:
    // Where the next bytes go: never empty, and never longer than what the current message still
    // lacks. Valid until the next commit.
    std::span<std::uint8_t> next_space();

    // Accepts `count` bytes (at most next_space().size()) written at the start of next_space().
    // Returns true when they complete a Message, which take_message then hands over.
    bool commit(std::size_t count);
    Message take_message();

    // True while part of a message has arrived: a stream that ends now ends mid-message.
    bool mid_message() const { return header_filled_ > 0 || in_payload_; }

    // Copies `bytes` through the framer and hands each completed Message to `deliver`. Returns
    // how many bytes were consumed, which is all of them.
    std::size_t feed(std::span<const std::uint8_t> bytes,
                     const std::function<void(Message)>& deliver);

private:
    std::array<std::uint8_t, HEADER_SIZE> header_{};
    std::size_t header_filled_ = 0;
    bool in_payload_ = false;
    std::size_t payload_filled_ = 0;
    Message message_;
    bool complete_ = false;
};

}  // namespace varnel::protocol
