// The relay: one greeting, one connect request, then a byte pipe with half-closes passed on.
#include "agent/relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "agent/agent_log.h"
#include "agent/listener.h"
#include "platform/socket.h"
#include "protocol/wire.h"

namespace varnel::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HOST_TEXT = 255;  // bytes before the NUL
constexpr std::size_t FORWARD_CHUNK = 16 * 1024;

struct ConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    bool spx = false;
};

// Waits for `fd` (and the stop event) until the deadline. True when `fd` is readable.
bool wait_readable(int fd, int stop_fd, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (fds[1].revents & POLLIN)) return false;
        return true;
    }
}

// Reads exactly `buffer.size()` bytes, no more: what follows belongs to the server.
bool read_exact(int fd, int stop_fd, std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (!wait_readable(fd, stop_fd, deadline)) return false;
        const ssize_t count = ::recv(fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (count <= 0) return false;
        filled += static_cast<std::size_t>(count);
    }
    return true;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// None, with `why` set, when the request is not a well-formed PROXY_CONNECT.
std::optional<ConnectRequest> read_connect_request(int fd, int stop_fd, Clock::time_point deadline,
                                                   std::string& why) {
    std::array<std::uint8_t, protocol::HEADER_SIZE> header{};
    if (!read_exact(fd, stop_fd, header, deadline)) {
        why = "no connect request in time";
        return std::nullopt;
    }
    const protocol::Message message = protocol::parse_header(header);
    const auto length = static_cast<std::size_t>(message.payload_length);
    if (message.type != protocol::PROXY_CONNECT || length == 0 || length > MAX_HOST_TEXT + 1) {
        why = "malformed connect request";
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload(length);
    if (!read_exact(fd, stop_fd, payload, deadline)) {
        why = "connect request cut short";
        return std::nullopt;
    }
    ConnectRequest request;
    request.spx = header[4] != 0 || header[5] != 0;
    request.port = static_cast<std::uint16_t>(header[6] | header[7] << 8);  // low byte first
    const auto nul = std::ranges::find(payload, 0);
    request.host.assign(payload.begin(), nul);
    if (request.host.empty()) {
        why = "connect request without a host";
        return std::nullopt;
    }
    return request;
}

std::optional<std::uint32_t> resolve(const std::string& host) {
    std::uint32_t address = 0;
    if (platform::parse_ipv4_address(host, address)) return address;
    if (platform::resolve_host_ipv4(host, address) == 0) return address;
    return std::nullopt;
}

UniqueFd connect_to(std::uint32_t address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) fd.reset();
    return fd;
}

// Copies both ways. When one side ends its sending, the other side's sending is ended in turn,
// and the pipe lasts until both directions are done or either side fails.
void forward(int client, int server, int stop_fd) {
    struct Direction {
        int from, to;
        bool open = true;
    };
    Direction directions[] = {{client, server}, {server, client}};
    std::vector<std::uint8_t> buffer(FORWARD_CHUNK);
    while (directions[0].open || directions[1].open) {
        pollfd fds[3] = {{directions[0].open ? client : -1, POLLIN, 0},
                         {directions[1].open ? server : -1, POLLIN, 0},
                         {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[2].revents & POLLIN)) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Direction& d = directions[i];
            const ssize_t count = ::recv(d.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (count < 0) return;
            if (count == 0) {
                d.open = false;
                ::shutdown(d.to, SHUT_WR);
                continue;
            }
            if (!send_all(d.to, std::span(buffer.data(), static_cast<std::size_t>(count)))) return;
        }
    }
}

}  // namespace

bool parse_relay_target(const std::string& text, RelayTarget& target) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    target.host = host == "*" ? "" : host;
    if (port == "*") {
        target.port = 0;
        return true;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    target.port = static_cast<std::uint16_t>(value);
    return true;
}

bool relay_target_allowed(const std::vector<RelayTarget>& allowed, const std::string& host,
                          std::uint32_t address, std::uint16_t port) {
    return std::ranges::any_of(allowed, [&](const RelayTarget& target) {
        if (target.port != 0 && target.port != port) return false;
        if (target.host.empty() || target.host == host) return true;
        std::uint32_t listed = 0;
        return platform::parse_ipv4_address(target.host, listed) && listed == address;
    });
}

RelayServer::RelayServer(RelayConfig config) : config_(std::move(config)) {
    listener_ = listen_tcp(config_.listen_address, config_.listen_port, port_);
    stop_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event_.valid()) throw std::runtime_error("cannot create an event");
}

RelayServer::~RelayServer() {
    stop();
    for (auto& connection : connections_) {
        if (connection.thread.joinable()) connection.thread.join();
    }
}

void RelayServer::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_event_.get(), &one, sizeof one);
}

void RelayServer::run() {
    while (true) {
        pollfd fds[] = {{listener_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) break;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!client.valid()) continue;
        reap_finished();
        auto& connection = connections_.emplace_back();
        connection.thread = std::thread([this, &connection, fd = std::move(client), peer]() mutable {
            serve(std::move(fd), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
            connection.finished = true;
        });
    }
    for (auto& connection : connections_) connection.thread.join();
    connections_.clear();
}

void RelayServer::reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->finished) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void RelayServer::serve(UniqueFd client, std::uint32_t address, std::uint16_t port) {
    const std::string name = endpoint_text(address, port);
    log_line("connection from " + name);
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto ready = protocol::packet_new(protocol::PROXY_READY, 0, 0).buffer;
    if (!send_all(client.get(), ready)) return;

    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.connect_request_timeout_ms);
    std::string why;
    auto request = read_connect_request(client.get(), stop_event_.get(), deadline, why);
    if (!request) {
        log_line(name + " refused: " + why);
        return;
    }
    const std::string target = request->host + ":" + std::to_string(request->port);
    if (request->spx) {
        log_line(name + " refused: SPX is not supported (asked for " + target + ")");
        return;
    }
    auto target_address = resolve(request->host);
    if (!target_address) {
        log_line(name + " refused: cannot resolve " + request->host);
        return;
    }
    if (!relay_target_allowed(config_.allowed, request->host, *target_address, request->port)) {
        log_line(name + " refused: target " + target + " is not allowed");
        return;
    }
    UniqueFd server = connect_to(*target_address, request->port);
    if (!server.valid()) {
        log_line(name + " refused: cannot connect to " + target);
        return;
    }
    ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    log_line(name + " relayed to " + target);
    forward(client.get(), server.get(), stop_event_.get());
    log_line("disconnect " + name);
}

}  // namespace varnel::agent
