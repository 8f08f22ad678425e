// The TCP exchange: a socket in deadline mode, every step bounded by the deadline and the stop.
#include "platform/slp/slp_stream.h"

#include <algorithm>
#include <array>

#include "platform/socket.h"

namespace varnel::platform {
namespace {

constexpr std::size_t LENGTH_END = 5;  // version, function and the 24-bit length

// Reads until the message is as long as its header says; the length is known after five bytes.
SocketWait receive_message(Socket& socket, std::vector<std::uint8_t>& message, Waitable* stop,
                           SocketDeadline deadline) {
    std::size_t wanted = LENGTH_END;
    message.clear();
    std::array<std::uint8_t, 16 * 1024> chunk;
    while (message.size() < wanted) {
        const std::size_t room = std::min(chunk.size(), wanted - message.size());
        std::size_t received = 0;
        const SocketWait step = socket.receive_until(std::span(chunk.data(), room), received, stop, deadline);
        if (step != SocketWait::ready) return step;
        if (received == 0) return SocketWait::failed;  // closed before the whole message
        message.insert(message.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        if (wanted == LENGTH_END && message.size() >= LENGTH_END) {
            wanted = static_cast<std::size_t>(message[2]) << 16 | static_cast<std::size_t>(message[3]) << 8 | message[4];
            if (wanted < LENGTH_END || wanted > SLP_STREAM_REPLY_LIMIT) return SocketWait::failed;
        }
    }
    return SocketWait::ready;
}

SlpStreamEnd end_of(SocketWait step) {
    if (step == SocketWait::ready) return SlpStreamEnd::replied;
    return step == SocketWait::stopped ? SlpStreamEnd::stopped : SlpStreamEnd::failed;
}

}  // namespace

SlpStreamResult slp_exchange_over_tcp(std::uint32_t address, std::uint16_t port,
                                      const std::vector<std::uint8_t>& request, Waitable* stop,
                                      std::chrono::steady_clock::time_point deadline) {
    SlpStreamResult result;
    Socket socket = Socket::open_tcp(SocketMode::deadlines);
    if (!socket.valid()) return result;
    SocketWait step = socket.connect_until(address, port, stop, deadline);
    if (step == SocketWait::ready) step = socket.send_all_until(request, stop, deadline);
    if (step == SocketWait::ready) step = receive_message(socket, result.reply, stop, deadline);
    result.end = end_of(step);
    if (result.end != SlpStreamEnd::replied) result.reply.clear();
    return result;
}

}  // namespace varnel::platform
