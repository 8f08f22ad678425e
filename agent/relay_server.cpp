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
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent/agent_log.h"
#include "agent/descriptor_budget.h"
#include "agent/listener.h"
#include "platform/socket.h"
#include "protocol/wire.h"

namespace varnel::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HOST_TEXT = 255;  // bytes before the NUL
// The most one direction holds at a time, so a connection buffers up to 32 KiB over its two
// directions.
constexpr std::size_t FORWARD_CHUNK = 16 * 1024;
// Each relayed connection holds two sockets, and for a moment a name lookup's.
constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 3;
// How long the listener is left alone when no descriptor is left even to refuse a connection.
constexpr auto LISTENER_PAUSE = std::chrono::milliseconds(100);

// What the client asked for, as sent: `host` is unchecked text that has to be escaped before
// logging, and serve() refuses the request when `spx` is set.
struct ConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    bool spx = false;
};

// Waits for `fd` (and the stop event) until the deadline. True when `fd` is readable.
bool wait_readable(int fd, int stop_fd, Clock::time_point deadline) {
    while (true) {
        // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounding down would make it 0 and
        // give up before the deadline. It is computed anew on each pass, so an interrupted poll
        // does not extend the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // The stop event wins even when data has arrived too. A hang-up or error on `fd` counts as
        // readable, which leaves it to the caller's recv to report it.
        if (ready <= 0 || (fds[1].revents & POLLIN)) return false;
        return true;
    }
}

// Reads exactly `buffer.size()` bytes, no more: what follows belongs to the server.
bool read_exact(int fd, int stop_fd, std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // The same deadline holds for every pass, so a client that trickles single bytes gains no
        // extra time.
        if (!wait_readable(fd, stop_fd, deadline)) return false;
        // The accepted socket is in blocking mode, so MSG_DONTWAIT is what keeps a recv after a
        // spurious wake-up from hanging beyond the reach of the deadline and the stop event.
        const ssize_t count = ::recv(fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (count <= 0) return false;
        filled += static_cast<std::size_t>(count);
    }
    return true;
}

// For the greeting only: eight bytes into a fresh socket's empty buffer.
bool send_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has already gone into an error return; without it the
        // SIGPIPE would by default end the whole process. A full buffer is treated as a failure
        // rather than waited for.
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    // The length is checked before the payload is allocated, so a client can make the relay
    // reserve 256 bytes at most: 255 of host text and the NUL.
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
    // Port 2034 is 0x07F2, so it arrives as header[6] = 0xF2 and header[7] = 0x07.
    request.port = static_cast<std::uint16_t>(header[6] | header[7] << 8);  // low byte first
    // The host ends at the first NUL and whatever follows it in the payload is dropped. Without a
    // NUL, `nul` is the end of the payload and all of it becomes the host.
    const auto nul = std::ranges::find(payload, 0);
    request.host.assign(payload.begin(), nul);
    if (request.host.empty()) {
        why = "connect request without a host";
        return std::nullopt;
    }
    return request;
}

// A name lookup cannot be interrupted, so it runs on a thread of its own that owns its result;
// the connection waits for it or for the stop event, and a lookup still running when the relay
// stops ends on its own later.
std::optional<std::uint32_t> resolve(const std::string& host, int stop_fd, Clock::time_point deadline) {
    std::uint32_t address = 0;
    // A dotted address is answered at once, without a thread or a descriptor.
    if (platform::parse_ipv4_address(host, address)) return address;
    struct Lookup {
        std::mutex lock;
        std::optional<std::uint32_t> address;
        UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    };
    // Shared by the waiting connection and the detached thread, so the result and the event
    // descriptor live until the later of the two is finished. With a plain local, a lookup
    // outlasting the deadline would write into a dead stack frame.
    auto lookup = std::make_shared<Lookup>();
    if (!lookup->done.valid()) return std::nullopt;
    try {
        std::thread([lookup, host] {
            std::uint32_t found = 0;
            const bool resolved = platform::resolve_host_ipv4(host, found) == 0;
            std::lock_guard hold(lookup->lock);
            // Stored before the event is signalled, so a woken waiter finds the outcome in place.
            // A failed lookup signals as well and leaves `address` empty, which spares the
            // connection from waiting out its deadline.
            if (resolved) lookup->address = found;
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(lookup->done.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // A timeout, a stop and a failed lookup all come back as an empty result; the caller cannot
    // tell them apart.
    if (!wait_readable(lookup->done.get(), stop_fd, deadline)) return std::nullopt;
    std::lock_guard hold(lookup->lock);
    return lookup->address;
}

// A connect that gives up at the deadline or when the relay stops.
UniqueFd connect_to(std::uint32_t address, std::uint16_t port, int stop_fd, Clock::time_point deadline) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return fd;
    // On a non-blocking socket EINPROGRESS is the normal answer, meaning the handshake goes on in
    // the background; other errors are final.
    if (errno != EINPROGRESS) return UniqueFd();
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return UniqueFd();
        pollfd fds[] = {{fd.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return UniqueFd();
        if (ready > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writable means only that the attempt is over, whether it succeeded or failed. SO_ERROR tells
    // which, so without this check a refused connection would be handed on as a working one.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return UniqueFd();
    return fd;
}

// Copies both ways without ever blocking: a side that stops reading holds up only its own
// direction, and the stop event ends the pipe whatever either side does. When one side ends its
// sending, the other side's sending is ended in turn, and the pipe lasts until both directions
// are done or either side fails.
void forward(int client, int server, int stop_fd) {
    // One way of the pipe. It alternates between reading a chunk and sending all of it: nothing
    // more is read from `from` while `pending` holds bytes, so a slow receiver pushes back on the
    // sender instead of growing the buffer.
    struct Direction {
        int from, to;
        bool open = true;
        std::vector<std::uint8_t> pending;  // read from `from`, not yet taken by `to`
        std::size_t sent = 0;
    };
    set_nonblocking(client);
    set_nonblocking(server);
    Direction directions[] = {{client, server}, {server, client}};
    auto done = [](const Direction& d) { return !d.open && d.pending.empty(); };
    while (!done(directions[0]) || !done(directions[1])) {
        pollfd fds[5];
        for (int i = 0; i < 2; ++i) {
            const Direction& d = directions[i];
            const bool reading = d.open && d.pending.empty();
            // Poll skips negative descriptors and reports no events for them, so the slots stay
            // fixed: 0 and 1 for client to server, 2 and 3 for server to client, 4 for the stop
            // event. Leaving out a side whose events would not be acted on also keeps the loop
            // from spinning.
            fds[2 * i] = {reading ? d.from : -1, POLLIN, 0};
            fds[2 * i + 1] = {d.pending.empty() ? -1 : d.to, POLLOUT, 0};
        }
        fds[4] = {stop_fd, POLLIN, 0};
        // No timeout: an idle connection stays up until a socket or the stop event wakes it.
        const int ready = ::poll(fds, 5, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[4].revents & POLLIN)) return;
        for (int i = 0; i < 2; ++i) {
            Direction& d = directions[i];
            // Hang-ups and errors lead to a send as well, so that its failure ends the pipe;
            // ignored, they would make poll return at once again and again.
            if (!d.pending.empty() && (fds[2 * i + 1].revents & (POLLOUT | POLLHUP | POLLERR))) {
                const ssize_t count = ::send(d.to, d.pending.data() + d.sent, d.pending.size() - d.sent,
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (count <= 0) return;
                d.sent += static_cast<std::size_t>(count);
                // After a partial send the rest waits for the next round: with 16384 bytes pending
                // and 10000 taken, `sent` is 10000 and the next send offers the remaining 6384.
                if (d.sent < d.pending.size()) continue;
                d.pending.clear();
                d.sent = 0;
                if (!d.open) ::shutdown(d.to, SHUT_WR);
            } else if (fds[2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                d.pending.resize(FORWARD_CHUNK);
                const ssize_t count = ::recv(d.from, d.pending.data(), d.pending.size(), MSG_DONTWAIT);
                // Trimmed to what arrived, and to nothing on an error or end of stream. After
                // EAGAIN the empty buffer puts the direction back to reading; left at full size,
                // it would send bytes that were never received.
                d.pending.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
                if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (count < 0) return;
                if (count == 0) {
                    // End of stream closes only this direction. The other one carries on, so a
                    // client that has finished sending can still receive the rest of the reply.
                    d.open = false;
                    ::shutdown(d.to, SHUT_WR);
                }
            }
        }
    }
}

bool is_local_target(std::uint32_t address) { return address == 0 || (address >> 24) == 127; }

bool names_by_address(const RelayTarget& target, std::uint32_t address) {
    std::uint32_t listed = 0;
    return platform::parse_ipv4_address(target.host, listed) && listed == address;
}

}  // namespace

// The host part is stored before the port is checked, so `target` may be half filled after a false
// result and must then be dropped. A port of 0 is refused because the stored 0 stands for any
// port.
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
        if (target.host.empty()) return target.reaches_loopback || !is_local_target(address);
        return target.host == host || names_by_address(target, address);
    });
}

// A first screen ahead of the lookup. An entry holding an address lets any name through at its
// port, because the name may turn out to resolve to that address; relay_target_allowed() settles
// it afterwards.
bool relay_may_resolve(const std::vector<RelayTarget>& allowed, const std::string& host, std::uint16_t port) {
    return std::ranges::any_of(allowed, [&](const RelayTarget& target) {
        if (target.port != 0 && target.port != port) return false;
        std::uint32_t listed = 0;
        return target.host.empty() || target.host == host || platform::parse_ipv4_address(target.host, listed);
    });
}

RelayServer::RelayServer(RelayConfig config) : config_(std::move(config)) {
    listener_ = listen_tcp(config_.listen_address, config_.listen_port, port_);
    stop_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event_.valid()) throw std::runtime_error("cannot create an event");
    spare_ = open_spare_descriptor();
    // Taken last, when the listener, the event and the spare are already open. With 300
    // descriptors left, a configured 256 becomes 100. Both floors of 1 keep the relay able to
    // serve one connection.
    connection_cap_ = std::min(static_cast<std::size_t>(std::max(config_.max_connections, 1)),
                               std::max<std::size_t>(descriptors_left() / DESCRIPTORS_PER_CONNECTION, 1));
}

// run() must have returned before this, as `connections_` has no lock. Threads still in the list
// are joined because destroying a joinable std::thread terminates the process, and because they
// use this object's members.
RelayServer::~RelayServer() {
    stop();
    for (auto& connection : connections_) {
        if (connection.thread.joinable()) connection.thread.join();
    }
}

// Nothing ever reads the event back, so it stays readable and wakes every poll, present or later.
// That makes repeated calls harmless, and also means a stopped relay cannot be run again. An
// eventfd takes writes of eight bytes, hence the type.
void RelayServer::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_event_.get(), &one, sizeof one);
}

void RelayServer::run() {
    auto paused_until = Clock::time_point{};
    while (true) {
        const auto now = Clock::now();
        const bool listening = now >= paused_until;
        // During a pause the listener is masked with -1 and the timeout brings the loop back; the
        // stop event is still watched.
        pollfd fds[] = {{listening ? listener_.get() : -1, POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
        const int timeout = listening ? -1 : static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(paused_until - now).count());
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!client.valid()) {
            // Other accept errors concern just the one connection. With descriptors exhausted,
            // though, the connection stays queued and the listener stays readable, so the loop
            // would spin unless it is refused through the spare or the listener is paused.
            if (errno != EMFILE && errno != ENFILE) continue;
            refusals_.note(0, Clock::now(), "out of file descriptors: refusing connections");
            if (!refuse_with_spare(listener_.get(), spare_)) paused_until = Clock::now() + LISTENER_PAUSE;
            continue;
        }
        // Finished connections keep their list entry until the next accept, so they are cleared
        // before the cap is compared; otherwise they would count as live. On refusal `client` goes
        // out of scope and closes.
        reap_finished();
        if (connections_.size() >= connection_cap_) {
            refusals_.note(0, Clock::now(), "refusing connections: " + std::to_string(connection_cap_) +
                                                " already relayed");
            continue;
        }
        start_connection(std::move(client), peer);
    }
    // Each entry has a running or finished thread, since start_connection() removes those it could
    // not start. The waits are short because the threads watch the same stop event.
    for (auto& connection : connections_) connection.thread.join();
    connections_.clear();
}

// A connection the system cannot give a thread is closed; the relay goes on.
void RelayServer::start_connection(UniqueFd client, const sockaddr_in& peer) {
    // The entry is made first because the thread keeps a reference to it. A std::list never moves
    // its elements, so the reference survives other connections coming and going; a vector would
    // break it.
    auto& connection = connections_.emplace_back();
    try {
        connection.thread = std::thread([this, &connection, fd = std::move(client), peer]() mutable {
            serve(std::move(fd), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
            // The thread's last use of the entry, made after serve() has closed its sockets.
            // reap_finished() may erase the entry from then on.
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

// Runs a connection from greeting to close on its own thread. Each early return closes the client
// without a reply, so the reason for a refusal is found only in the log.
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
    // The host is the client's text: escaped before it reaches the log.
    const std::string target = printable_text(request->host) + ":" + std::to_string(request->port);
    if (request->spx) {
        log_line(name + " refused: SPX is not supported (asked for " + target + ")");
        return;
    }
    if (!relay_may_resolve(config_.allowed, request->host, request->port)) {
        log_line(name + " refused: target " + target + " is not allowed");
        return;
    }
    // One deadline for lookup and connect together: with the default 10 seconds, a lookup that
    // takes 4 leaves 6 for connecting.
    const auto connect_deadline = Clock::now() + std::chrono::milliseconds(config_.connect_timeout_ms);
    auto target_address = resolve(request->host, stop_event_.get(), connect_deadline);
    if (!target_address) {
        log_line(name + " refused: cannot resolve " + printable_text(request->host));
        return;
    }
    // The second check is the decisive one, made on the resolved address. That same address is
    // then connected to; resolving the name again could give a different one that was never
    // checked.
    if (!relay_target_allowed(config_.allowed, request->host, *target_address, request->port)) {
        log_line(name + " refused: target " + target + " is not allowed");
        return;
    }
    UniqueFd server = connect_to(*target_address, request->port, stop_event_.get(), connect_deadline);
    if (!server.valid()) {
        log_line(name + " refused: cannot connect to " + target);
        return;
    }
    ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    log_line(name + " relayed to " + target);
    // Returns when both directions are done, a side fails or the relay stops. Both sockets close
    // as serve() returns, so neither may be used elsewhere by then.
    forward(client.get(), server.get(), stop_event_.get());
    log_line("disconnect " + name);
}

}  // namespace varnel::agent
