// The relay: one greeting, one connect request, then a byte pipe with half-closes passed on.
#include "agent/relay/relay_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/common/agent_log.h"
#include "agent/common/descriptor_budget.h"
#include "agent/common/listener.h"
#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "protocol/wire.h"

namespace varnel::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HOST_TEXT = 255;  // bytes before the NUL
constexpr std::size_t FORWARD_CHUNK = 16 * 1024;
// Each relayed connection holds two sockets, and for a moment a name lookup's.
constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 3;
// How long the listener is left alone when no descriptor is left even to refuse a connection.
constexpr auto LISTENER_PAUSE = std::chrono::milliseconds(100);

using ConnectRequest = protocol::ProxyConnectRequest;

using platform::Socket;
using platform::SocketWait;
using platform::Waitable;

// Reads exactly `buffer.size()` bytes, no more: what follows belongs to the server.
bool read_exact(Socket& from, Waitable& stop, std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        std::size_t received = 0;
        if (from.receive_until(buffer.subspan(filled), received, &stop, deadline) != SocketWait::ready) return false;
        if (received == 0) return false;
        filled += received;
    }
    return true;
}

// None, with `why` set, when the request is not a well-formed PROXY_CONNECT.
std::optional<ConnectRequest> read_connect_request(Socket& client, Waitable& stop, Clock::time_point deadline,
                                                   std::string& why) {
    std::array<std::uint8_t, protocol::HEADER_SIZE> header{};
    if (!read_exact(client, stop, header, deadline)) {
        why = "no connect request in time";
        return std::nullopt;
    }
    protocol::Message message = protocol::parse_header(header);
    const auto length = static_cast<std::size_t>(message.payload_length);
    if (message.type != protocol::PROXY_CONNECT || length == 0 || length > MAX_HOST_TEXT + 1) {
        why = "malformed connect request";
        return std::nullopt;
    }
    message.payload.resize(length);
    if (!read_exact(client, stop, message.payload, deadline)) {
        why = "connect request cut short";
        return std::nullopt;
    }
    std::optional<ConnectRequest> request = protocol::parse_proxy_connect(message);
    if (!request) why = "connect request without a host";
    return request;
}

// A name lookup cannot be interrupted, so it runs on a thread of its own that owns its result;
// the connection waits for it or for the stop event, and a lookup still running when the relay
// stops ends on its own later.
std::optional<std::vector<platform::IpAddress>> resolve(const std::string& host, Waitable& stop,
                                                        Clock::time_point deadline) {
    platform::IpAddress address;
    if (platform::parse_ip_address(host, address)) return std::vector<platform::IpAddress>{address};
    struct Lookup {
        std::mutex lock;
        std::optional<std::vector<platform::IpAddress>> addresses;
        platform::Event done;
    };
    std::shared_ptr<Lookup> lookup;
    try {
        lookup = std::make_shared<Lookup>();
        std::thread([lookup, host] {
            std::vector<platform::IpAddress> found;
            const bool resolved = platform::resolve_host(host, found) == 0;
            std::lock_guard hold(lookup->lock);
            if (resolved) lookup->addresses = std::move(found);
            lookup->done.set();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const int left = platform::milliseconds_until(deadline);
    if (left <= 0) return std::nullopt;
    // The stop first: when both are set, the lowest index wins.
    Waitable* const watched[] = {&stop, &lookup->done};
    if (platform::wait_any_for(watched, left) != 1) return std::nullopt;
    std::lock_guard hold(lookup->lock);
    return lookup->addresses;
}

// Tries each address in turn until one takes the connection; gives up at the deadline or when
// the relay stops. Invalid then.
Socket connect_to(const std::vector<platform::IpAddress>& addresses, std::uint16_t port, Waitable& stop,
                  Clock::time_point deadline) {
    for (const platform::IpAddress& address : addresses) {
        Socket server = Socket::open_tcp(platform::SocketMode::deadlines, address.family());
        if (!server.valid()) return Socket();
        const SocketWait connected = server.connect_until(address, port, &stop, deadline);
        if (connected == SocketWait::ready) return server;
        if (connected != SocketWait::failed) return Socket();
    }
    return Socket();
}

// "srv:2034", or "[::1]:2034" whether the client bracketed the IPv6 address or not; anything
// else as the client wrote it, escaped.
std::string target_text(const std::string& host, std::uint16_t port) {
    const std::string plain = relay_host_text(host);
    platform::IpAddress address;
    const bool ipv6 = platform::parse_ip_address(plain, address) && address.is_ipv6();
    const std::string shown = ipv6 ? "[" + plain + "]" : host;
    return printable_text(shown) + ":" + std::to_string(port);
}

// Copies one direction until its source ends, and passes that end on. False when either side
// failed or the relay stopped. Every wait watches the stop event, so a side that takes nothing
// holds up only this direction, and never the relay's end.
bool copy_direction(Socket& from, Socket& to, Waitable& stop) {
    std::vector<std::uint8_t> buffer(FORWARD_CHUNK);
    while (true) {
        std::size_t received = 0;
        if (from.receive_until(buffer, received, &stop, platform::no_socket_deadline) != SocketWait::ready) {
            return false;
        }
        if (received == 0) {
            to.shutdown_send();
            return true;
        }
        const std::span<const std::uint8_t> chunk(buffer.data(), received);
        if (to.send_all_until(chunk, &stop, platform::no_socket_deadline) != SocketWait::ready) return false;
    }
}

// Copies both ways, each direction on a thread of its own. When one side ends its sending, the
// other side's sending is ended in turn, and the pipe lasts until both directions are done or
// either side fails: a failure shuts both sockets down, which ends the other direction too.
void forward(Socket& client, Socket& server, Waitable& stop) {
    const auto copy = [&](Socket& from, Socket& to) {
        if (copy_direction(from, to, stop)) return;
        client.shutdown_both();
        server.shutdown_both();
    };
    std::thread replies;
    try {
        replies = std::thread(copy, std::ref(server), std::ref(client));
    } catch (const std::system_error&) {
        log_line("cannot start a thread: connection closed");
        return;
    }
    copy(client, server);
    replies.join();
}

}  // namespace

RelayServer::RelayServer(RelayConfig config)
    : config_(std::move(config)), listener_(listen_tcp_socket(config_.listen_address, config_.listen_port)) {
    port_ = listener_.local_port();
    spare_ = open_spare_descriptor();
    connection_cap_ = std::min(static_cast<std::size_t>(std::max(config_.max_connections, 1)),
                               std::max<std::size_t>(descriptors_left() / DESCRIPTORS_PER_CONNECTION, 1));
}

RelayServer::~RelayServer() {
    stop();
    for (auto& connection : connections_) {
        if (connection.thread.joinable()) connection.thread.join();
    }
}

void RelayServer::stop() { stop_event_.set(); }

void RelayServer::run() {
    while (true) {
        Socket client;
        platform::IpAddress address;
        std::uint16_t port = 0;
        const SocketWait accepted = listener_.accept_until(client, address, port, &stop_event_,
                                                           platform::no_socket_deadline);
        if (accepted == SocketWait::stopped) break;
        if (accepted != SocketWait::ready) {
            if (platform::last_socket_error() != platform::socket_error::too_many_open_files) continue;
            refusals_.note(0, Clock::now(), "out of file descriptors: refusing connections");
            if (refuse_with_spare(listener_, spare_)) continue;
            // Nothing to refuse with: the listener stays readable, so it is left alone a moment.
            Waitable* const stop[] = {&stop_event_};
            if (platform::wait_any_for(stop, static_cast<int>(LISTENER_PAUSE.count())) == 0) break;
            continue;
        }
        reap_finished();
        if (connections_.size() >= connection_cap_) {
            refusals_.note(0, Clock::now(), "refusing connections: " + std::to_string(connection_cap_) +
                                                " already relayed");
            continue;
        }
        start_connection(std::move(client), address, port);
    }
    for (auto& connection : connections_) connection.thread.join();
    connections_.clear();
}

// A connection the system cannot give a thread is closed; the relay goes on.
void RelayServer::start_connection(Socket client, platform::IpAddress address, std::uint16_t port) {
    auto& connection = connections_.emplace_back();
    try {
        connection.thread = std::thread([this, &connection, socket = std::move(client), address, port]() mutable {
            serve(std::move(socket), address, port);
            connection.finished = true;
        });
    } catch (const std::system_error&) {
        connections_.pop_back();
        refusals_.note(0, Clock::now(), "cannot start a thread: refusing connections");
    }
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

void RelayServer::serve(Socket client, platform::IpAddress address, std::uint16_t port) {
    const std::string name = endpoint_text(address, port);
    log_line("connection from " + name);
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.connect_request_timeout_ms);
    const auto ready = protocol::packet_new(protocol::PROXY_READY, 0, 0).buffer;
    if (client.send_all_until(ready, &stop_event_, deadline) != SocketWait::ready) return;

    std::string why;
    auto request = read_connect_request(client, stop_event_, deadline, why);
    if (!request) {
        log_line(name + " refused: " + why);
        return;
    }
    const std::string target = target_text(request->host, request->port);
    if (request->use_spx) {
        log_line(name + " refused: SPX is not supported (asked for " + target + ")");
        return;
    }
    if (!relay_may_resolve(config_.allowed, request->host, request->port)) {
        log_line(name + " refused: target " + target + " is not allowed");
        return;
    }
    const auto connect_deadline = Clock::now() + std::chrono::milliseconds(config_.connect_timeout_ms);
    auto target_addresses = resolve(relay_host_text(request->host), stop_event_, connect_deadline);
    if (!target_addresses) {
        log_line(name + " refused: cannot resolve " + printable_text(request->host));
        return;
    }
    // Judged as the plain addresses they carry, and only the allowed ones are tried.
    for (platform::IpAddress& found : *target_addresses) found = found.unmapped();
    std::erase_if(*target_addresses, [&](const platform::IpAddress& found) {
        return !relay_target_allowed(config_.allowed, request->host, found, request->port);
    });
    if (target_addresses->empty()) {
        log_line(name + " refused: target " + target + " is not allowed");
        return;
    }
    Socket server = connect_to(*target_addresses, request->port, stop_event_, connect_deadline);
    if (!server.valid()) {
        log_line(name + " refused: cannot connect to " + target);
        return;
    }
    log_line(name + " relayed to " + target);
    forward(client, server, stop_event_);
    log_line("disconnect " + name);
}

}  // namespace varnel::agent
