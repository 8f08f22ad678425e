// One SLP request and its reply over TCP, for replies too long for a datagram (RFC 2608: a
// unicast reply with the overflow flag set is asked for again over TCP).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/wait.h"

namespace varnel::platform {

// Replies longer than this are refused rather than held: far more than any list of servers.
inline constexpr std::size_t SLP_STREAM_REPLY_LIMIT = 1024 * 1024;  // bytes

enum class SlpStreamEnd { replied, failed, stopped };

struct SlpStreamResult {
    SlpStreamEnd end = SlpStreamEnd::failed;
    std::vector<std::uint8_t> reply;  // one whole message, as long as its header says
};

// Connects to address:port (host order), sends the request and reads one message back. Every
// wait watches stop (may be null) and the deadline.
SlpStreamResult slp_exchange_over_tcp(std::uint32_t address, std::uint16_t port,
                                      const std::vector<std::uint8_t>& request, Waitable* stop,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace varnel::platform
