// The TCP exchange: a non-blocking socket whose every step is a poll on it and the stop waitable.
#include "platform/slp/slp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_wait.h"

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t LENGTH_END = 5;  // version, function and the 24-bit length

class StreamSocket {
public:
    StreamSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        // Like every connection of the programs: a request split by a short send goes on at once.
        const int on = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~StreamSocket() {
        if (fd_ >= 0) close(fd_);
    }
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

SlpStreamEnd end_of(SocketWait waited) {
    return waited == SocketWait::stopped ? SlpStreamEnd::stopped : SlpStreamEnd::failed;
}

SlpStreamEnd connect_to(int fd, std::uint32_t address, std::uint16_t port, Waitable* stop,
                        Clock::time_point deadline) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return SlpStreamEnd::replied;
    if (errno != EINPROGRESS) return SlpStreamEnd::failed;
    const SocketWait ready = wait_for_socket(fd, POLLOUT, stop, deadline);
    if (ready != SocketWait::ready) return end_of(ready);
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return SlpStreamEnd::failed;
    return SlpStreamEnd::replied;
}

SlpStreamEnd send_all(int fd, const std::vector<std::uint8_t>& bytes, Waitable* stop, Clock::time_point deadline) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN) return SlpStreamEnd::failed;
        const SocketWait ready = wait_for_socket(fd, POLLOUT, stop, deadline);
        if (ready != SocketWait::ready) return end_of(ready);
    }
    return SlpStreamEnd::replied;
}

// Reads until the message is as long as its header says; the length is known after five bytes.
SlpStreamEnd receive_message(int fd, std::vector<std::uint8_t>& message, Waitable* stop,
                             Clock::time_point deadline) {
    std::size_t wanted = LENGTH_END;
    message.clear();
    while (message.size() < wanted) {
        std::uint8_t chunk[16 * 1024];
        const std::size_t room = std::min(sizeof chunk, wanted - message.size());
        const ssize_t count = recv(fd, chunk, room, 0);
        if (count == 0) return SlpStreamEnd::failed;  // closed before the whole message
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN) return SlpStreamEnd::failed;
        if (count < 0) {
            const SocketWait ready = wait_for_socket(fd, POLLIN, stop, deadline);
            if (ready != SocketWait::ready) return end_of(ready);
            continue;
        }
        message.insert(message.end(), chunk, chunk + count);
        if (wanted == LENGTH_END && message.size() >= LENGTH_END) {
            wanted = static_cast<std::size_t>(message[2]) << 16 | static_cast<std::size_t>(message[3]) << 8 | message[4];
            if (wanted < LENGTH_END || wanted > SLP_STREAM_REPLY_LIMIT) return SlpStreamEnd::failed;
        }
    }
    return SlpStreamEnd::replied;
}

}  // namespace

SlpStreamResult slp_exchange_over_tcp(std::uint32_t address, std::uint16_t port,
                                      const std::vector<std::uint8_t>& request, Waitable* stop,
                                      Clock::time_point deadline) {
    SlpStreamResult result;
    StreamSocket socket;
    if (socket.fd() < 0) return result;
    result.end = connect_to(socket.fd(), address, port, stop, deadline);
    if (result.end == SlpStreamEnd::replied) result.end = send_all(socket.fd(), request, stop, deadline);
    if (result.end == SlpStreamEnd::replied) result.end = receive_message(socket.fd(), result.reply, stop, deadline);
    if (result.end != SlpStreamEnd::replied) result.reply.clear();
    return result;
}

}  // namespace varnel::platform
