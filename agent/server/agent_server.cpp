// The agent's single-threaded loop over its listener, screens and clients.
#include "agent/server/agent_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <unordered_map>

#include "agent/common/agent_log.h"
#include "agent/common/burst_log.h"
#include "agent/common/descriptor_budget.h"
#include "agent/server/client_session.h"
#include "agent/common/listener.h"
#include "agent/server/login_throttle.h"
#include "agent/server/process_reaper.h"
#include "agent/server/proxy_header.h"
#include "agent/server/ready_set.h"
#include "agent/server/slp_responder.h"
#include "platform/deadline.h"
#include "platform/socket.h"

namespace varnel::agent {

using platform::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;  // bytes
constexpr int RECEIVES_PER_TURN = 4;
// A client whose unsent output passes this has stopped reading while asking for more (each
// SCREEN_START costs a full image); its requests wait, and it is dropped when the socket takes
// nothing more, rather than let it grow the agent.
constexpr std::size_t OUTPUT_LIMIT = ClientSession::DEFAULT_OUTPUT_LIMIT;  // bytes
constexpr int ACCEPTS_PER_TURN = 16;
// How long the listener is left alone when no descriptor is left even to refuse a connection.
constexpr auto LISTENER_PAUSE = std::chrono::milliseconds(100);

Challenge random_challenge() {
    Challenge challenge{};
    std::size_t filled = 0;
    while (filled < challenge.size()) {
        const ssize_t count = ::getrandom(challenge.data() + filled, challenge.size() - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("the system's random source failed");
        filled += static_cast<std::size_t>(count);
    }
    return challenge;
}

// Who owns a descriptor in the ready set: a screen's id and a client's serial are never reused.
enum class Owner : std::uint64_t { fixed = 1, screen, client, process };
std::uint64_t owner_key(Owner kind, std::uint64_t serial) { return static_cast<std::uint64_t>(kind) << 56 | serial; }
constexpr std::uint32_t WRITABLE = EPOLLOUT;

// The time as one stretch of a turn sees it, read only when something there depends on it: a turn
// that serves logged-in clients and screens alone reads no clock (a read is not free everywhere).
class TurnClock {
public:
    Clock::time_point now() {
        if (!read_) {
            value_ = Clock::now();
            read_ = true;
        }
        return value_;
    }
    void forget() { read_ = false; }

private:
    Clock::time_point value_{};
    bool read_ = false;
};

// SLP here is IPv4 only: a listener on :: takes IPv4 as well and is announced as one on 0.0.0.0
// is; one on a single IPv6 address has no IPv4 address to announce.
std::uint32_t slp_announced_address(const platform::IpAddress& listen_address) {
    if (!listen_address.is_ipv6()) return listen_address.ipv4();
    if (listen_address.is_unspecified()) return 0;
    throw std::runtime_error("cannot announce " + platform::format_ip_address(listen_address) +
                             " by SLP, which answers over IPv4 only: listen on [::] or an IPv4 address");
}

// A dual-stack listener's IPv4 peers come as ::ffff:a.b.c.d; they are judged as IPv4.
PeerAddress peer_address(const platform::IpAddress& address) {
    const platform::IpAddress plain = address.unmapped();
    return plain.is_ipv6() ? PeerAddress::ipv6(plain.bytes()) : PeerAddress::ipv4(plain.ipv4());
}

}  // namespace

struct AgentServer::Client {
    Client(platform::Socket s_socket, std::uint64_t s_serial, PeerAddress s_address, std::uint16_t s_port,
           ClientSession s_session)
        : socket(std::move(s_socket)), serial(s_serial), address(s_address), port(s_port), session(std::move(s_session)) {}

    std::string name() const { return endpoint_text(address, port); }
    // What the ready set knows the connection by: -1 once it is closed.
    int fd() const { return static_cast<int>(socket.native_handle()); }
    bool unauthenticated() const { return !gone && session.phase() != ClientSession::Phase::logged_in; }
    bool holds_challenge() const {
        const auto phase = session.phase();
        return phase == ClientSession::Phase::awaiting_response || phase == ClientSession::Phase::starting_tls;
    }

    platform::Socket socket;  // in deadline mode: no call on it waits
    std::uint64_t serial;  // in the order they connected, from 1
    // The client's: the connection's own, or the one a trusted relay's header named.
    PeerAddress address;
    std::uint16_t port;
    ClientSession session;
    Clock::time_point login_deadline = Clock::time_point::max();  // set when the challenge goes out
    Clock::time_point grace_until{};  // not evicted before this while it holds a challenge
    // From a trusted relay, until its header has come: no greeting, and the header's bytes so far.
    bool awaiting_header = false;
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> unread;  // received while the output was over the limit
    // From TLS_START on: the engine, and its records not yet taken by the socket.
    std::unique_ptr<platform::TlsEngine> tls;
    // After TLS_START, while the address's handshakes are held back: when this one may start,
    // and the client's first handshake bytes until then (nothing more is read meanwhile).
    bool handshake_waits = false;
    Clock::time_point handshake_at{};
    std::vector<std::uint8_t> handshake_start;
    std::vector<std::uint8_t> ciphertext;
    std::size_t ciphertext_sent = 0;
    bool failure_recorded = false;
    // When the rejection goes out, fixed when the failure is counted: failures that come later,
    // from elsewhere, do not push it further.
    Clock::time_point verdict_at{};
    bool login_logged = false;
    bool gone = false;
};

struct AgentServer::Impl {
    explicit Impl(AgentConfig s_config)
        : config(std::move(s_config)), throttle(config.limits.throttle), handshakes(config.limits.handshakes),
          reaper(std::chrono::milliseconds(config.limits.program_grace_ms)) {}
    // The programs get their grace period all at once, not one after another.
    ~Impl() {
        const auto now = Clock::now();
        for (pid_t process : screens.release_all()) reaper.adopt(process, now);
        reaper.finish();
    }

    void run();
    // Tells the ready set what this turn waits for.
    void name_descriptors(TurnClock& clock);
    void accept_clients(Clock::time_point now);
    void admit(platform::Socket socket, const PeerAddress& address, std::uint16_t peer_port, Clock::time_point now);
    bool per_address_cap_allows(const PeerAddress& address, Clock::time_point now);
    TlsOffer tls_offer_for(const PeerAddress& address) const;
    void take_header(Client& client, std::span<const std::uint8_t> received);
    // Evicts one connection that has not logged in, the fairest to lose, for `newcomer`; false
    // when none may go (each is in its grace, or the newcomer is the one to turn away).
    bool make_room(const PeerAddress* newcomer, Clock::time_point now);
    void out_of_descriptors(Clock::time_point now);
    std::size_t unauthenticated_from(const PeerAddress& address) const;
    std::size_t unauthenticated_count() const;
    std::size_t connection_count() const;
    void receive_from(Client& client);
    void take_received(Client& client, std::span<const std::uint8_t> received);
    void start_tls(Client& client, std::span<const std::uint8_t> handshake);
    void begin_handshake(Client& client);
    void take_unread(Client& client);
    void send_to(Client& client);
    bool send_bytes(Client& client, std::span<const std::uint8_t> bytes, std::size_t& sent);
    void encrypt_output(Client& client);
    void advance_login(Client& client, TurnClock& clock);
    void screen_ended(std::uint32_t id);
    void restart_screens(Clock::time_point now);
    // Closes the connection; a challenge the client left unanswered in the clear counts as an
    // abandoned one (see LoginThrottle::record_abandoned), one the agent took away by eviction
    // does not. `why` (with the client's name) goes to the log unless it is null.
    enum class DropCause { client, eviction };
    void drop(Client& client, const char* why, DropCause cause = DropCause::client);
    // Events of connections not logged in: once per burst per network and kind, under the cap.
    void note(const char* kind, const Client& client, const std::string& text);
    int poll_timeout(TurnClock& clock) const;
    int listener_fd() const { return static_cast<int>(listener.native_handle()); }

    AgentConfig config;
    platform::Socket listener;
    UniqueFd wake;
    std::unique_ptr<SlpResponder> slp;  // null when SLP is off
    AgentScreens screens;
    LoginThrottle throttle;
    HandshakeLimiter handshakes;
    ProcessReaper reaper;
    std::vector<std::unique_ptr<Client>> clients;  // in the order they connected
    std::uint64_t next_client_serial = 1;
    std::uint64_t first_unwaited_serial = 1;  // clients from this serial on joined after the last wait
    ReadySet ready;
    std::vector<std::pair<std::uint32_t, int>> screen_ids;  // id and descriptor, kept between turns
    std::vector<std::uint8_t> receive_buffer = std::vector<std::uint8_t>(RECEIVE_CHUNK);
    std::size_t connection_cap = 0;
    std::size_t login_cap = 0;
    UniqueFd spare;  // closed for a moment to refuse a connection when no descriptor is left
    Clock::time_point listener_paused_until{};  // the epoch while the listener is not paused
    BurstLog events{config.limits.log_lines_per_minute, std::chrono::milliseconds(config.limits.log_window_ms)};
};

AgentServer::AgentServer(AgentConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
    if (impl_->config.password.empty()) throw std::runtime_error("the console password is empty");
    impl_->listener = listen_tcp_socket(impl_->config.listen_address, impl_->config.listen_port);
    port_ = impl_->listener.local_port();
    impl_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->wake.valid()) throw std::runtime_error("cannot create an event");
    if (const auto& slp = impl_->config.slp) {
        // Whether TLS is offered at all; a client off loopback may find it required.
        impl_->slp = std::make_unique<SlpResponder>(*slp, slp_announced_address(impl_->config.listen_address), port_,
                                                    impl_->config.server_name,
                                                    impl_->config.tls ? "(tls=1)" : "(tls=0)");
        slp_port_ = impl_->slp->port();
    }
    impl_->spare = open_spare_descriptor();
    const AgentLimits& limits = impl_->config.limits;
    impl_->connection_cap = limits.connections > 0 ? static_cast<std::size_t>(limits.connections)
                                                   : descriptors_left();
    impl_->login_cap = std::min(impl_->connection_cap, static_cast<std::size_t>(std::max(limits.logins, 1)));
    // Last: what fails above ("address in use") must not start the shells only to end them.
    impl_->screens.start(impl_->config.screens, impl_->config.restart);
}

std::vector<std::string> AgentServer::slp_group_interfaces() const {
    return impl_->slp ? impl_->slp->group_interfaces() : std::vector<std::string>{};
}

AgentServer::~AgentServer() = default;

void AgentServer::run() { impl_->run(); }

void AgentServer::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->wake.get(), &one, sizeof one);
}

void AgentServer::Impl::name_descriptors(TurnClock& clock) {
    ready.begin_turn();
    ready.want(wake.get(), EPOLLIN, owner_key(Owner::fixed, 0));
    if (listener_paused_until != Clock::time_point{} && clock.now() >= listener_paused_until) listener_paused_until = {};
    if (listener_paused_until == Clock::time_point{}) ready.want(listener_fd(), EPOLLIN, owner_key(Owner::fixed, 1));
    if (slp) {
        ready.want(slp->unicast_fd(), EPOLLIN, owner_key(Owner::fixed, 2));
        ready.want(slp->group_fd(), EPOLLIN, owner_key(Owner::fixed, 3));
    }
    for (std::size_t i = 0; i < screens.count(); ++i) {
        if (screens.fd_at(i) < 0) continue;
        const std::uint32_t events = EPOLLIN | (screens.input_pending_at(i) ? WRITABLE : 0);
        ready.want(screens.fd_at(i), events, owner_key(Owner::screen, screens.id_at(i)));
    }
    for (const auto& client : clients) {
        const bool ciphertext_waits = client->ciphertext_sent < client->ciphertext.size();
        std::uint32_t events = client->session.pending_output().empty() && !ciphertext_waits ? 0 : WRITABLE;
        const bool taking_requests =
            client->unread.empty() && !client->session.output_full() && !client->handshake_waits;
        if (client->session.phase() != ClientSession::Phase::closing && taking_requests) events |= EPOLLIN;
        ready.want(client->fd(), events, owner_key(Owner::client, client->serial));
    }
    // A process id is not reused while its pidfd is open, and reaping closes the pidfd.
    for (std::size_t i = 0; i < reaper.count(); ++i) {
        ready.want(reaper.fd_at(i), EPOLLIN, owner_key(Owner::process, static_cast<std::uint64_t>(reaper.pid_at(i))));
    }
}

void AgentServer::Impl::run() {
    constexpr std::uint32_t READABLE = EPOLLIN | EPOLLHUP | EPOLLERR;
    TurnClock clock;
    while (true) {
        clock.forget();
        name_descriptors(clock);
        ready.wait(poll_timeout(clock));
        clock.forget();
        if (ready.ready_events(wake.get()) & EPOLLIN) break;
        if (ready.ready_events(listener_fd()) & EPOLLIN) accept_clients(clock.now());
        if (slp) {
            for (int fd : {slp->unicast_fd(), slp->group_fd()}) {
                if (ready.ready_events(fd) & EPOLLIN) slp->answer_queued(fd);
            }
        }

        // Served in a turn of their own: a screen that ends is removed from the list.
        screen_ids.clear();
        for (std::size_t i = 0; i < screens.count(); ++i) {
            if (screens.fd_at(i) >= 0) screen_ids.emplace_back(screens.id_at(i), screens.fd_at(i));
        }
        for (const auto& [id, fd] : screen_ids) {
            const std::uint32_t events = ready.ready_events(fd);
            if (!screens.service(id, events & READABLE, events & EPOLLOUT)) screen_ended(id);
        }
        // Clients admitted this turn were not waited for; their descriptors report nothing yet.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = *clients[i];
            if (!client.gone && client.serial < first_unwaited_serial && (ready.ready_events(client.fd()) & READABLE)) {
                receive_from(client);
            }
        }
        first_unwaited_serial = next_client_serial;

        if (reaper.count() > 0) reaper.reap(clock.now());
        if (screens.next_restart()) restart_screens(clock.now());
        events.flush(clock.now());
        for (auto& client : clients) {
            if (client->gone) continue;
            advance_login(*client, clock);
            client->session.pump_updates();
            send_to(*client);
            take_unread(*client);
        }
        std::erase_if(clients, [](const auto& client) { return client->gone; });
    }
    events.flush(Clock::now(), true);
    for (auto& client : clients) log_line("agent stopping: disconnect " + client->name());
    clients.clear();
}

void AgentServer::Impl::accept_clients(Clock::time_point now) {
    for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
        platform::Socket socket;
        platform::IpAddress address;
        std::uint16_t port = 0;
        const platform::SocketStep step = listener.accept_now(socket, address, port);
        if (step == platform::SocketStep::failed &&
            platform::last_socket_error() == platform::socket_error::too_many_open_files) {
            out_of_descriptors(now);
        }
        if (step != platform::SocketStep::done) return;
        admit(std::move(socket), peer_address(address), port, now);
    }
}

// One address may hold only a few connections that have not logged in, so guessing in parallel
// gains nothing; past the overall caps the oldest connection that has not logged in makes way,
// so idle connections cannot lock honest clients out.
void AgentServer::Impl::admit(platform::Socket socket, const PeerAddress& address, std::uint16_t peer_port,
                              Clock::time_point now) {
    // A relay's connections are many clients: their caps wait for the header that names each.
    const bool relayed = std::ranges::any_of(config.trusted_relays, [&](const auto& range) { return range.contains(address); });
    if (!relayed && !per_address_cap_allows(address, now)) return;
    if (unauthenticated_count() >= login_cap || connection_count() >= connection_cap) {
        events.note("limit", now, "connection limit reached: closing connections not logged in");
        if (!make_room(relayed ? nullptr : &address, now)) {
            events.note("full", now, "connection limit reached: every connection not logged in is answering a challenge; refusing newcomers");
            return;
        }
    }
    ClientSession session(config.password, random_challenge(), {config.server_name, config.description},
                          screens, OUTPUT_LIMIT, tls_offer_for(address));
    auto client = std::make_unique<Client>(std::move(socket), next_client_serial++, address, peer_port, std::move(session));
    if (relayed) {
        client->awaiting_header = true;
        client->login_deadline = now + std::chrono::milliseconds(config.login_timeout_ms);
        client->grace_until = now + std::chrono::milliseconds(config.limits.challenge_grace_ms);
    } else {
        note("connection", *client, "connection from " + client->name());
    }
    clients.push_back(std::move(client));
}

// One address may hold only a few connections that have not logged in, so guessing in parallel
// gains nothing.
bool AgentServer::Impl::per_address_cap_allows(const PeerAddress& address, Clock::time_point now) {
    const auto per_address = static_cast<std::size_t>(std::max(config.limits.logins_per_address, 1));
    if (unauthenticated_from(address) < per_address) return true;
    events.note("refusing " + address.network_text(), now,
                "refusing connections from " + address.text() + ": " + std::to_string(per_address) + " already logging in");
    return false;
}

TlsOffer AgentServer::Impl::tls_offer_for(const PeerAddress& address) const {
    const bool required = config.require_tls || (config.require_tls_off_loopback && !address.is_loopback());
    return !config.tls ? TlsOffer::none : required ? TlsOffer::required : TlsOffer::offered;
}

// The header must be whole and well formed before anything else is read: a relay that sends
// something else is broken or is not the relay, and what it sent is not trusted as a login.
void AgentServer::Impl::take_header(Client& client, std::span<const std::uint8_t> received) {
    const std::size_t room = PROXY_HEADER_MAX - client.header.size();
    client.header.insert(client.header.end(), received.begin(), received.begin() + static_cast<std::ptrdiff_t>(std::min(room, received.size())));
    const ProxyHeader header = parse_proxy_header(client.header);
    if (header.status == ProxyHeader::Status::incomplete) return;
    if (header.status == ProxyHeader::Status::malformed) {
        drop(client, "disconnect: malformed PROXY header from relay");
        return;
    }
    const std::string relay = client.name();
    const auto now = Clock::now();
    // Counted before this connection takes the address as its own.
    if (header.source && !per_address_cap_allows(*header.source, now)) {
        drop(client, nullptr);
        return;
    }
    if (header.source) {
        client.address = *header.source;
        client.port = header.source_port;
    }
    client.awaiting_header = false;
    client.login_deadline = Clock::time_point::max();
    client.session.set_tls_offer(tls_offer_for(client.address));
    note("connection", client, "connection from " + client.name() + " through " + relay);
    std::vector<std::uint8_t> rest(client.header.begin() + static_cast<std::ptrdiff_t>(header.length), client.header.end());
    rest.insert(rest.end(), received.begin() + static_cast<std::ptrdiff_t>(std::min(room, received.size())), received.end());
    client.header = {};
    // The session is not yet greeted: what a client sends before its challenge is judged as ever.
    if (!rest.empty()) take_received(client, rest);
}

// Idle connections cannot lock honest clients out: the first to go are those of addresses in
// back-off, then those of the address and network holding most slots, oldest first; a
// connection answering its challenge keeps its grace, unless its network holds most of the
// slots and the newcomer comes from another: a flood from one network cannot keep everyone
// else out by answering nothing, slowly.
bool AgentServer::Impl::make_room(const PeerAddress* newcomer, Clock::time_point now) {
    std::unordered_map<PeerAddress, int, PeerAddressHash> by_address, by_network;
    int holding = 0;
    for (const auto& client : clients) {
        if (!client->unauthenticated()) continue;
        ++by_address[client->address];
        ++by_network[client->address.network()];
        ++holding;
    }
    const auto graced = [&](const Client& client) {
        if (now >= client.grace_until || !(client.holds_challenge() || client.awaiting_header)) return false;
        const PeerAddress network = client.address.network();
        const bool flooding = newcomer && newcomer->network() != network && 2 * by_network[network] > holding;
        return !flooding;
    };
    struct Rank {
        bool throttled;
        int address_slots;
        int network_slots;
        auto operator<=>(const Rank&) const = default;
    };
    auto rank_of = [&](const PeerAddress& address) {
        return Rank{throttle.throttled(address, now), by_address[address], by_network[address.network()]};
    };
    Client* chosen = nullptr;
    Rank chosen_rank{};
    for (const auto& client : clients) {
        if (!client->unauthenticated() || graced(*client)) continue;
        const Rank rank = rank_of(client->address);
        if (!chosen || rank > chosen_rank) {  // ties: the oldest, first in the list
            chosen = client.get();
            chosen_rank = rank;
        }
    }
    if (!chosen) return false;
    // A newcomer that would be the first to go is not let in at another's cost. Its network
    // does not count here: a neighbour of a flood is not the flood.
    if (newcomer) {
        const bool coming_throttled = throttle.throttled(*newcomer, now);
        const int coming_slots = by_address[*newcomer] + 1;
        if (coming_throttled != chosen_rank.throttled ? coming_throttled : coming_slots > chosen_rank.address_slots) {
            return false;
        }
    }
    drop(*chosen, nullptr, DropCause::eviction);
    return true;
}

// The listener stays readable while the process has no descriptor for the connection, so it is
// never left pending: room is made, or the connection is taken with the spare and closed.
void AgentServer::Impl::out_of_descriptors(Clock::time_point now) {
    events.note("descriptors", now, "out of file descriptors: closing connections");
    if (make_room(nullptr, now)) return;
    if (!refuse_with_spare(listener, spare)) listener_paused_until = now + LISTENER_PAUSE;
}

std::size_t AgentServer::Impl::unauthenticated_from(const PeerAddress& address) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        clients, [&](const auto& client) { return client->address == address && client->unauthenticated(); }));
}

std::size_t AgentServer::Impl::unauthenticated_count() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(clients, [](const auto& client) { return client->unauthenticated(); }));
}

std::size_t AgentServer::Impl::connection_count() const {
    return static_cast<std::size_t>(std::ranges::count_if(clients, [](const auto& client) { return !client->gone; }));
}

void AgentServer::Impl::receive_from(Client& client) {
    if (client.gone) return;
    std::vector<std::uint8_t>& buffer = receive_buffer;
    for (int i = 0; i < RECEIVES_PER_TURN && client.unread.empty() && !client.session.output_full() &&
                    !client.handshake_waits;
         ++i) {
        std::size_t count = 0;
        const platform::SocketStep step = client.socket.receive_now(buffer, count);
        if (step == platform::SocketStep::would_block) return;
        if (step == platform::SocketStep::failed || count == 0) {
            drop(client, "disconnect");
            return;
        }
        const auto received = std::span(buffer.data(), count);
        if (client.awaiting_header) {
            take_header(client, received);
        } else if (client.tls) {
            start_tls(client, received);
        } else {
            take_received(client, received);
        }
        if (client.gone || client.session.phase() == ClientSession::Phase::closing) return;
        if (count < buffer.size()) return;  // all there was; poll says when more comes
    }
}

// Plaintext, from the socket or from TLS. What the session cannot take yet waits in `unread`;
// what follows TLS_START is the client's handshake.
void AgentServer::Impl::take_received(Client& client, std::span<const std::uint8_t> received) {
    const std::size_t taken = client.session.receive(received);
    const auto rest = received.subspan(taken);
    if (client.session.phase() == ClientSession::Phase::starting_tls && !client.tls) {
        if (client.handshake_waits) {  // more of the handshake while it waits its turn
            client.handshake_start.insert(client.handshake_start.end(), rest.begin(), rest.end());
            return;
        }
        const auto now = Clock::now();
        client.handshake_at = handshakes.reserve(client.address, now);
        client.handshake_start.assign(rest.begin(), rest.end());
        client.handshake_waits = true;
        if (client.handshake_at <= now) {
            begin_handshake(client);
        } else {
            note("handshakes", client, "TLS handshakes from " + client.address.text() + " held back");
        }
        return;
    }
    if (client.session.refused_plain()) note("plain", client, "login outside TLS refused for " + client.name());
    client.unread.assign(rest.begin(), rest.end());
}

// The handshake's turn came: the engine takes what the client sent after TLS_START so far.
void AgentServer::Impl::begin_handshake(Client& client) {
    client.handshake_waits = false;
    std::string error;
    client.tls = platform::TlsEngine::server(*config.tls, error);
    if (!client.tls) {
        drop(client, error.c_str());
        return;
    }
    const std::vector<std::uint8_t> start = std::move(client.handshake_start);
    client.handshake_start = {};
    start_tls(client, start);
}

// Ciphertext from a client that asked for TLS: the handshake, then records whose plaintext goes
// to the session.
void AgentServer::Impl::start_tls(Client& client, std::span<const std::uint8_t> ciphertext) {
    platform::TlsEngine& tls = *client.tls;
    tls.feed(ciphertext);
    if (tls.state() == platform::TlsEngine::State::failed) {
        drop(client, ("disconnect: " + tls.error() + ":").c_str());
        return;
    }
    if (tls.state() == platform::TlsEngine::State::established &&
        client.session.phase() == ClientSession::Phase::starting_tls) {
        client.session.tls_established(config.password, random_challenge());
        note("tls", client, "TLS (" + tls.protocol_version() + ") with " + client.name());
    }
    std::vector<std::uint8_t> plaintext;
    tls.read(plaintext);
    if (tls.state() == platform::TlsEngine::State::failed) {
        drop(client, ("disconnect: " + tls.error() + ":").c_str());
        return;
    }
    if (!plaintext.empty()) {
        if (client.unread.empty()) {
            take_received(client, plaintext);
        } else {
            client.unread.insert(client.unread.end(), plaintext.begin(), plaintext.end());
        }
    }
    if (tls.state() == platform::TlsEngine::State::closed) drop(client, "disconnect");
}

// Requests that waited for the output to drain.
void AgentServer::Impl::take_unread(Client& client) {
    if (client.gone || client.unread.empty() || client.session.output_full()) return;
    const std::size_t taken = client.session.receive(client.unread);
    client.unread.erase(client.unread.begin(), client.unread.begin() + static_cast<std::ptrdiff_t>(taken));
}

// One non-blocking send: false when the connection broke (the client is dropped).
bool AgentServer::Impl::send_bytes(Client& client, std::span<const std::uint8_t> bytes, std::size_t& sent) {
    const platform::SocketStep step = client.socket.send_now(bytes, sent);
    if (step == platform::SocketStep::failed || (step == platform::SocketStep::done && sent == 0)) {
        drop(client, "disconnect");
        return false;
    }
    return true;
}

// The session's output becomes records only while few wait for the socket, so a client that
// stops reading still fills the session's output and meets its limit.
void AgentServer::Impl::encrypt_output(Client& client) {
    constexpr std::size_t CIPHERTEXT_WAITING = 64 * 1024;  // bytes
    if (client.ciphertext_sent == client.ciphertext.size()) {
        client.ciphertext.clear();
        client.ciphertext_sent = 0;
    }
    platform::TlsEngine& tls = *client.tls;
    const auto output = client.session.pending_output();
    if (tls.state() == platform::TlsEngine::State::established && !output.empty() &&
        client.ciphertext.size() - client.ciphertext_sent < CIPHERTEXT_WAITING) {
        if (!tls.write(output)) {
            drop(client, ("disconnect: " + tls.error() + ":").c_str());
            return;
        }
        client.session.consume_output(output.size());
    }
    tls.take_output(client.ciphertext);
}

void AgentServer::Impl::send_to(Client& client) {
    if (client.tls) {
        encrypt_output(client);
        while (!client.gone && client.ciphertext_sent < client.ciphertext.size()) {
            std::size_t sent = 0;
            if (!send_bytes(client, std::span(client.ciphertext).subspan(client.ciphertext_sent), sent)) return;
            if (sent == 0) break;
            client.ciphertext_sent += sent;
            encrypt_output(client);
        }
    } else {
        while (!client.gone && !client.session.pending_output().empty()) {
            std::size_t sent = 0;
            if (!send_bytes(client, client.session.pending_output(), sent)) return;
            if (sent == 0) break;
            client.session.consume_output(sent);
        }
    }
    if (client.gone) return;
    const bool ciphertext_waits = client.ciphertext_sent < client.ciphertext.size();
    if (client.session.pending_output().size() > OUTPUT_LIMIT) {
        drop(client, "disconnect: client stopped reading");
    } else if (client.session.phase() == ClientSession::Phase::closing &&
               client.session.pending_output().empty() && !ciphertext_waits) {
        drop(client, "disconnect");
    }
}

// The greeting and the rejection wait while the address is in back-off, whichever of its
// connections failed; the answer to a challenge has a deadline.
void AgentServer::Impl::advance_login(Client& client, TurnClock& clock) {
    using Phase = ClientSession::Phase;
    const Phase phase = client.session.phase();
    if (phase == Phase::logged_in) {
        if (!client.login_logged) {
            client.login_logged = true;
            throttle.record_success(client.address, clock.now());
            log_line("login accepted for " + client.name());
        }
        return;
    }
    if (phase == Phase::closing) return;
    const auto now = clock.now();
    if (client.awaiting_header) {
        if (now >= client.login_deadline) drop(client, "disconnect: no PROXY header from relay");
        return;
    }
    const bool released = throttle.greeting_time(client.address, now) <= now;
    switch (phase) {
    case Phase::greeting:
        if (released) {
            client.session.send_greeting();
            client.login_deadline = now + std::chrono::milliseconds(config.login_timeout_ms);
            client.grace_until = now + std::chrono::milliseconds(config.limits.challenge_grace_ms);
        }
        return;
    case Phase::awaiting_response:
    case Phase::starting_tls:
        if (now >= client.login_deadline) {
            drop(client, "login timed out");
        } else if (client.handshake_waits && now >= client.handshake_at) {
            begin_handshake(client);
        }
        return;
    case Phase::rejecting:
        if (!client.failure_recorded) {
            client.failure_recorded = true;
            throttle.record_failure(client.address, now);
            client.verdict_at = throttle.answer_time(client.address, now);
            note("refused", client, "login refused for " + client.name());
        }
        if (client.verdict_at <= now) client.session.send_rejection();
        return;
    case Phase::logged_in:
    case Phase::closing: return;
    }
}

// The program may linger (ignoring the hang-up); the reaper waits for it off the loop's path.
// With restarts on, the screen stays, and whoever watches it sees the next program.
void AgentServer::Impl::screen_ended(std::uint32_t id) {
    const auto now = Clock::now();
    if (screens.restarts()) {
        std::chrono::milliseconds pause{};
        reaper.adopt(screens.program_ended(id, now, pause), now);
        log_line("screen " + std::to_string(id) + " ended: its program starts again in " +
                 std::to_string(pause.count()) + " ms");
        return;
    }
    reaper.adopt(screens.remove(id), now);
    log_line("screen " + std::to_string(id) + " ended");
    for (auto& client : clients) {
        client->session.screen_ended(id);
        client->session.send_screen_list();
    }
}

void AgentServer::Impl::restart_screens(Clock::time_point now) {
    for (const std::uint32_t id : screens.restart_due(now)) log_line("screen " + std::to_string(id) + " started again");
}

void AgentServer::Impl::drop(Client& client, const char* why, DropCause cause) {
    if (client.gone) return;
    const bool unauthenticated = client.unauthenticated();
    client.gone = true;
    // A challenge left unanswered guessed nothing. Inside TLS it is most likely a key the client
    // refused, and costs nothing; in the clear it counts lightly, for the address alone.
    if (client.session.phase() == ClientSession::Phase::awaiting_response && cause == DropCause::client) {
        if (client.session.inside_tls()) {
            note("abandoned", client, "login abandoned inside TLS by " + client.name());
        } else {
            throttle.record_abandoned(client.address, Clock::now());
            note("abandoned", client, "login abandoned by " + client.name());
        }
    }
    if (why) {
        const std::string line = std::string(why) + " " + client.name();
        if (unauthenticated) {
            note(why, client, line);
        } else {
            log_line(line);
        }
    }
    // Out of the ready set first, while the number is still this connection's.
    ready.forget(client.fd());
    client.socket.close();
}

void AgentServer::Impl::note(const char* kind, const Client& client, const std::string& text) {
    events.note(std::string(kind) + " " + client.address.network_text(), Clock::now(), text);
}

int AgentServer::Impl::poll_timeout(TurnClock& clock) const {
    int timeout = -1;
    auto consider = [&](Clock::time_point when) {
        const int ms = platform::milliseconds_until(when, clock.now());
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (listener_paused_until != Clock::time_point{}) consider(listener_paused_until);
    if (auto restart = screens.next_restart()) consider(*restart);
    if (auto flush = events.next_flush()) consider(*flush);
    if (reaper.count() > 0) {
        if (auto check = reaper.next_check(clock.now())) consider(*check);
    }
    for (const auto& client : clients) {
        switch (client->session.phase()) {
        case ClientSession::Phase::greeting:
            consider(client->awaiting_header ? client->login_deadline : throttle.greeting_time(client->address, clock.now()));
            break;
        case ClientSession::Phase::rejecting:
            if (client->failure_recorded) consider(client->verdict_at);
            break;
        case ClientSession::Phase::awaiting_response:
        case ClientSession::Phase::starting_tls:
            consider(client->login_deadline);
            if (client->handshake_waits) consider(client->handshake_at);
            break;
        default: break;
        }
    }
    return timeout;
}

}  // namespace varnel::agent
