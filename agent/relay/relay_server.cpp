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
#include "agent/relay/client_hop.h"
#include "agent/relay/proxy_header.h"
#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_error.h"
#include "platform/wait.h"
#include "protocol/tls_offer.h"
#include "protocol/wire.h"

namespace varnel::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t FORWARD_CHUNK = 16 * 1024;
// Each relayed connection holds two sockets, and for a moment a name lookup's.
constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 3;
// How long the listener is left alone when accepting fails in a way that leaves it readable:
// no descriptor left even to refuse a connection, or a fault that would repeat at once.
constexpr auto LISTENER_PAUSE = std::chrono::milliseconds(100);
// How long a refused client that asked why may take to read the reason.
constexpr auto REFUSAL_SEND_TIME = std::chrono::seconds(1);

using ConnectRequest = protocol::ProxyConnectRequest;

using platform::Socket;
using platform::SocketWait;
using platform::Waitable;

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

// Tries each address in turn until one takes the connection, and says which in `reached`; gives
// up at the deadline or when the relay stops. Invalid then.
// On failure `why` says why in words: the last address's error, or the time-out.
Socket connect_to(const std::vector<platform::IpAddress>& addresses, std::uint16_t port, Waitable& stop,
                  Clock::time_point deadline, platform::IpAddress& reached, std::string& why) {
    const auto failure_words = [] {
        const int code = platform::last_socket_error();
        const std::string words = platform::socket_error_words(code);
        return words.empty() ? "error " + std::to_string(code) : words;
    };
    for (const platform::IpAddress& address : addresses) {
        Socket server = Socket::open_tcp(platform::SocketMode::deadlines, address.family());
        if (!server.valid()) {
            why = failure_words();
            return Socket();
        }
        const SocketWait connected = server.connect_until(address, port, &stop, deadline);
        if (connected == SocketWait::ready) {
            reached = address;
            return server;
        }
        if (connected != SocketWait::failed) {
            why = connected == SocketWait::timed_out ? "connection timed out" : "the relay is stopping";
            return Socket();
        }
        why = failure_words();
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
// failed, the relay stopped or `guard` (the client's direction) found a PROXY header. Every wait
// watches the stop event, so a side that takes nothing holds up only this direction, and never
// the relay's end.
bool copy_direction(Socket& from, Socket& to, Waitable& stop, ClientHeaderGuard* guard) {
    std::vector<std::uint8_t> buffer(FORWARD_CHUNK);
    std::vector<std::uint8_t> passed;
    while (true) {
        std::size_t received = 0;
        if (from.receive_until(buffer, received, &stop, platform::no_socket_deadline) != SocketWait::ready) {
            return false;
        }
        if (received == 0) {
            to.shutdown_send();
            return true;
        }
        std::span<const std::uint8_t> chunk(buffer.data(), received);
        if (guard) {
            if (guard->take(chunk, passed) == ClientHeaderGuard::Verdict::forged) return false;
            chunk = passed;
        }
        if (!chunk.empty() && to.send_all_until(chunk, &stop, platform::no_socket_deadline) != SocketWait::ready) {
            return false;
        }
    }
}

// Copies both ways, each direction on a thread of its own. When one side ends its sending, the
// other side's sending is ended in turn, and the pipe lasts until both directions are done or
// either side fails: a failure shuts both sockets down, which ends the other direction too.
void forward(Socket& client, Socket& server, Waitable& stop, ClientHeaderGuard& guard) {
    const auto copy = [&](Socket& from, Socket& to, ClientHeaderGuard* watching) {
        if (copy_direction(from, to, stop, watching)) return;
        client.shutdown_both();
        server.shutdown_both();
    };
    std::thread replies;
    try {
        replies = std::thread(copy, std::ref(server), std::ref(client), nullptr);
    } catch (const std::system_error&) {
        log_line("cannot start a thread: connection closed");
        return;
    }
    copy(client, server, &guard);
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
            if (platform::last_socket_error() != platform::socket_error::too_many_open_files) {
                refusals_.note(0, Clock::now(), "cannot accept a connection: " + socket_failure_text());
                if (!pause_accepting()) break;
                continue;
            }
            refusals_.note(0, Clock::now(), "out of file descriptors: refusing connections");
            if (refuse_with_spare(listener_, spare_)) continue;
            // Nothing to refuse with: the listener stays readable, so it is left alone a moment.
            if (!pause_accepting()) break;
            continue;
        }
        reap_finished();
        evict_oldest_waiting(address);
        if (live_connections() >= connection_cap_) {
            refusals_.note(0, Clock::now(), "refusing connections: " + std::to_string(connection_cap_) +
                                                " already relayed");
            continue;
        }
        start_connection(std::move(client), address, port);
    }
    for (auto& connection : connections_) connection.thread.join();
    connections_.clear();
}

bool RelayServer::pause_accepting() {
    Waitable* const stop[] = {&stop_event_};
    return platform::wait_any_for(stop, static_cast<int>(LISTENER_PAUSE.count())) != 0;
}

// A connection the system cannot give a thread is closed; the relay goes on.
void RelayServer::start_connection(Socket client, platform::IpAddress address, std::uint16_t port) {
    auto& connection = connections_.emplace_back();
    connection.client = std::move(client);
    connection.address = address;
    connection.port = port;
    try {
        connection.thread = std::thread([this, &connection] {
            serve(connection);
            // Closed now, not when reaped: the client must see the end, and the descriptor is
            // wanted. No other thread touches it once it stopped waiting.
            connection.client.close();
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

// Evicted connections end within moments and hold no room meanwhile.
std::size_t RelayServer::live_connections() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(connections_, [](const Connection& connection) { return !connection.evicted; }));
}

void RelayServer::evict_oldest_waiting(const platform::IpAddress& address) {
    const auto cap = static_cast<std::size_t>(std::max(config_.max_waiting_per_address, 1));
    std::vector<Connection*> waiting;  // oldest first: the list is in the order of arrival
    for (auto& connection : connections_) {
        if (connection.address != address || connection.evicted) continue;
        std::lock_guard hold(connection.lock);
        if (connection.waiting) waiting.push_back(&connection);
    }
    if (waiting.size() < cap) return;
    Connection& oldest = *waiting.front();
    std::lock_guard hold(oldest.lock);
    if (!oldest.waiting) return;  // it asked for its target meanwhile: the room is there
    oldest.evicted = true;
    oldest.waiting = false;
    oldest.client.shutdown_both();
    evictions_.note(platform::format_ip_address(address), Clock::now(),
                    endpoint_text(address, oldest.port) + " evicted: " + std::to_string(waiting.size()) +
                        " connections from its address wait for a connect request");
}

void RelayServer::serve(Connection& connection) {
    Socket& client = connection.client;
    const std::string name = endpoint_text(connection.address, connection.port);
    log_line("connection from " + name);
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.connect_request_timeout_ms);
    // Clients read nothing of PROXY_READY but its type: the offer is for those that look.
    const int offer_size = config_.tls ? static_cast<int>(protocol::TLS_OFFER.size()) : 0;
    protocol::Packet greeting = protocol::packet_new(protocol::PROXY_READY, 0, offer_size);
    if (config_.tls) std::ranges::copy(protocol::TLS_OFFER, protocol::packet_payload(greeting).begin());
    const std::vector<std::uint8_t> ready = std::move(greeting.buffer);
    std::string why;
    std::optional<ConnectRequest> request;
    ClientHop hop(client, stop_event_, deadline);
    if (client.send_all_until(ready, &stop_event_, deadline) == SocketWait::ready) {
        request = hop.read_request(config_.tls.get(), config_.require_tls, why);
    }
    {
        std::lock_guard hold(connection.lock);
        connection.waiting = false;
    }
    if (connection.evicted) return;  // the accepting thread logged it
    if (!request) {
        if (!why.empty()) log_line(name + " refused: " + why);  // empty: the greeting was not taken
        return;
    }
    const std::string target = target_text(request->host, request->port);
    // The log says it all; a client that asked hears the reason as well (never the addresses
    // a name resolved to, which are the relay's business).
    const auto refuse = [&](const std::string& logged, const std::string& told) {
        log_line(name + " refused: " + logged);
        if (request->wants_reason) hop.tell_refusal(told, REFUSAL_SEND_TIME);
    };
    if (request->use_spx) {
        refuse("SPX is not supported (asked for " + target + ")", "SPX is not supported");
        return;
    }
    if (!relay_may_resolve(config_.allowed, request->host, request->port)) {
        refuse("target " + target + " is not allowed", "target not allowed");
        return;
    }
    const auto connect_deadline = Clock::now() + std::chrono::milliseconds(config_.connect_timeout_ms);
    auto target_addresses = resolve(relay_host_text(request->host), stop_event_, connect_deadline);
    if (!target_addresses) {
        refuse("cannot resolve " + printable_text(request->host), "host name not found");
        return;
    }
    // Judged as the plain addresses they carry, and only the allowed ones are tried.
    for (platform::IpAddress& found : *target_addresses) found = found.unmapped();
    std::erase_if(*target_addresses, [&](const platform::IpAddress& found) {
        return !relay_target_allowed(config_.allowed, request->host, found, request->port);
    });
    if (target_addresses->empty()) {
        refuse("target " + target + " is not allowed", "target not allowed");
        return;
    }
    platform::IpAddress target_address;
    std::string connect_failure;
    Socket server =
        connect_to(*target_addresses, request->port, stop_event_, connect_deadline, target_address, connect_failure);
    if (!server.valid()) {
        refuse("cannot connect to " + target + ": " + connect_failure, connect_failure);
        return;
    }
    if (relay_target_allowed(config_.proxy_header_targets, request->host, target_address, request->port)) {
        // The client's own address, before any of its bytes: the target throttles by it.
        const auto header = build_proxy_v2_header(connection.address, connection.port, client.local_address(),
                                                  client.local_port());
        if (server.send_all_until(header, &stop_event_, connect_deadline) != SocketWait::ready) {
            log_line(name + " refused: " + target + " did not take the PROXY header");
            return;
        }
    }
    ClientHeaderGuard guard;
    if (hop.tls()) {
        log_line(name + " relayed to " + target + " inside TLS (" + hop.tls()->protocol_version() + ")");
        forward_through_tls(client, server, *hop.tls(), std::move(hop.early()), stop_event_, name, guard);
    } else {
        log_line(name + " relayed to " + target);
        forward(client, server, stop_event_, guard);
    }
    if (guard.forged()) {
        log_line(name + " refused: it sent a PROXY header of its own, which only the relay may write");
        return;
    }
    log_line("disconnect " + name);
}

}  // namespace varnel::agent
