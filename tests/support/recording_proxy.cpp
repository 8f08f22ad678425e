// The recording forwarder: one thread, poll over the listener and every pair of sockets.
#include "support/recording_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace varnel::test {

namespace {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

RecordingProxy::RecordingProxy(std::uint16_t target_port, ClientEnd client_end)
    : target_port_(target_port), client_end_(client_end) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("the recording proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string RecordingProxy::captured() const {
    std::lock_guard lock(capture_lock_);
    return capture_;
}

void RecordingProxy::serve() {
    std::vector<int> sockets;  // pairs: client, server
    std::vector<int> held;     // clients kept open after their pair ended, never read again
    std::array<char, 16384> buffer{};
    while (true) {
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (int fd : sockets) watched.push_back({fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents) break;
        if (watched[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? connect_loopback(target_port_) : -1;
            if (server >= 0) {
                sockets.push_back(client);
                sockets.push_back(server);
                ++connections_;
            } else if (client >= 0) {
                ::close(client);
            }
        }
        // Only the pairs this poll watched: a pair accepted just now has no entry yet.
        for (std::size_t i = 0; i + 2 < watched.size(); ++i) {
            if (!(watched[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = sockets[i];
            const int to = sockets[i ^ 1];
            const ssize_t count = ::recv(from, buffer.data(), buffer.size(), 0);
            if (count <= 0) {
                // One side ended: the pair ends together, as a forwarder's would, unless the
                // client's end is to be held.
                if (client_end_ == ClientEnd::held_open) {
                    held.push_back(sockets[i & ~std::size_t{1}]);
                } else {
                    ::close(sockets[i & ~std::size_t{1}]);
                }
                ::close(sockets[i | 1]);
                sockets[i & ~std::size_t{1}] = sockets[i | 1] = -1;
                continue;
            }
            {
                std::lock_guard lock(capture_lock_);
                capture_.append(buffer.data(), static_cast<std::size_t>(count));
            }
            for (ssize_t sent = 0; sent < count;) {
                const ssize_t step = ::send(to, buffer.data() + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
                if (step <= 0) break;
                sent += step;
            }
        }
        std::erase(sockets, -1);
    }
    for (int fd : sockets) ::close(fd);
    for (int fd : held) ::close(fd);
}

}  // namespace varnel::test
