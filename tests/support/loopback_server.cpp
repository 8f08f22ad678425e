// The loopback peers: one thread per peer, polling its socket and a wake-up descriptor.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "protocol/wire.h"

namespace varnel::test {
namespace {

// Plays a scripted TCP server for a single client on 127.0.0.1. Test threads only append actions
// to a queue under the mutex and write to an eventfd; the peer thread, in run(), polls that
// descriptor beside the listener or the client socket and does the accepting, receiving and
// sending. Received bytes gather in unparsed_ until a whole packet can be cut off, which is then
// recorded and may set off a reaction that queues more actions. Connecting, recording, playing and
// the client's end notify changed_, on which the bounded waits block.
constexpr std::size_t HEADER_BYTES = 8;

// Takes the first byte as the most significant: 01 2C with width 2 gives 1 << 8 | 0x2C = 300. The
// caller must have width bytes at hand, and width may not exceed the 4 bytes of the result.
std::uint32_t big_endian(const std::uint8_t* at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | at[i];
    return value;
}

void put_big_endian(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t width) {
    // The test comes before the decrement, so the unsigned index never wraps inside the body. 300
    // with width 2 pushes 0x01 for i = 1, then 0x2C for i = 0; bits above the width are dropped.
    for (std::size_t i = width; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A listener on 127.0.0.1 at the given port, or at one of the system's choosing for 0; -1 on
// failure.
int listen_on_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A port given again after its first peer has gone may still have connections in TIME_WAIT.
    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
    socklen_t length = sizeof address;
    // getsockname puts the port really bound into address, which is how a request for port 0
    // learns the system's choice. The caller's port is overwritten only after all three calls
    // succeed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, 1) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

// The length field counts the payload alone, not the 8 header bytes, and has two bytes, so a
// payload may hold at most 65535. Type 3, parameter 1 and two payload bytes start with 00 02 00 03
// 00 00 00 01.
std::vector<std::uint8_t> packet_bytes(std::uint32_t type, std::uint32_t parameter,
                                       std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes;
    put_big_endian(bytes, static_cast<std::uint32_t>(payload.size()), 2);
    put_big_endian(bytes, type, 2);
    put_big_endian(bytes, parameter, 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The thread starts last, once both descriptors are valid and port_ holds the real port, because
// run() uses the descriptors at once.
LoopbackServer::LoopbackServer(std::uint16_t port) : port_(port) {
    listen_fd_ = listen_on_loopback(port_);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listen_fd_ < 0 || wake_fd_ < 0) std::abort();  // the test machine itself is broken
    thread_ = std::thread([this] { run(); });
}

// The poll in run() has no timeout, so the flag alone would not end it; the wake-up must follow.
// The descriptors are closed only after the join, when the peer thread can no longer use them.
// Actions still queued at that point may go unplayed.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(listen_fd_);
    ::close(wake_fd_);
}

void LoopbackServer::send_bytes(std::vector<std::uint8_t> bytes) {
    queue_action({Action::bytes, std::move(bytes)});
}

void LoopbackServer::send_packet(std::uint32_t type, std::uint32_t parameter,
                                 std::vector<std::uint8_t> payload) {
    send_bytes(packet_bytes(type, parameter, payload));
}

void LoopbackServer::close() { queue_action({Action::close, {}}); }

void LoopbackServer::reset() { queue_action({Action::reset, {}}); }

void LoopbackServer::close_mid_header() {
    // A complete length field (4) and half of the type field, so a client waiting for 8 header
    // bytes gets stuck part-way.
    send_bytes({0x00, 0x04, 0x00});
    close();
}

void LoopbackServer::close_mid_payload() {
    std::vector<std::uint8_t> bytes = packet_bytes(protocol::SCREEN_RELEASED, 1,
                                                   std::vector<std::uint8_t>(10, 0xAB));
    // Cuts the 18 bytes to 12: the header still announces 10 payload bytes, but only 4 follow.
    bytes.resize(HEADER_BYTES + 4);
    send_bytes(std::move(bytes));
    close();
}

void LoopbackServer::when_received(std::uint32_t type, Reaction reaction) {
    std::lock_guard lock(mutex_);
    // A second registration for the same type replaces the first.
    reactions_[type] = std::move(reaction);
}

// The condition runs with the mutex held, so it may read the shared fields but must not call a
// method that locks. It is tested before the first wait, so a state already reached returns true
// at once.
template <typename Condition>
bool LoopbackServer::wait_until(int timeout_ms, Condition condition) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), condition);
}

bool LoopbackServer::wait_for_client(int timeout_ms) {
    return wait_until(timeout_ms, [this] { return client_connected_; });
}

bool LoopbackServer::wait_for_packets(std::size_t count, int timeout_ms) {
    // Counts from the start of the peer's life, not from this call, and packets() never removes
    // any.
    return wait_until(timeout_ms, [this, count] { return packets_.size() >= count; });
}

bool LoopbackServer::wait_for_client_end(int timeout_ms) {
    return wait_until(timeout_ms, [this] { return client_ended_; });
}

bool LoopbackServer::wait_until_played(int timeout_ms) {
    // An action leaves the queue only after its last byte went to the kernel, so empty does not
    // mean that the client has read it. The queue is also emptied when sending fails or the
    // connection is reset. Without a client an empty queue does not count.
    return wait_until(timeout_ms, [this] { return client_connected_ && actions_.empty(); });
}

std::vector<RecordedPacket> LoopbackServer::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

void LoopbackServer::queue_action(Action action) {
    {
        std::lock_guard lock(mutex_);
        actions_.push_back(std::move(action));
    }
    // The action must be in the queue before the wake-up, or the peer thread could wake, find
    // nothing and sleep again.
    wake();
}

void LoopbackServer::wake() {
    const std::uint64_t one = 1;
    // Only an interrupted write is repeated. EAGAIN means the counter is full, and then the
    // descriptor is readable anyway.
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// client_connected_ and client_ended_ are written only on this thread, so it reads them here
// without the lock; other threads need the lock.
void LoopbackServer::run() {
    for (;;) {
        bool want_output;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            want_output = !actions_.empty();
        }
        // poll skips a negative descriptor, so the second entry stays idle unless one of the
        // branches below fills it. Once a client has connected the listener is not watched again,
        // even after a reset.
        pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        if (client_fd_ < 0 && !client_connected_) {
            watched[1] = {listen_fd_, POLLIN, 0};
        } else if (client_fd_ >= 0 && (!client_ended_ || want_output)) {
            // A client that has gone keeps reporting a hang-up: watch it only for output then.
            const bool reading = !client_ended_;
            watched[1] = {client_fd_,
                          static_cast<short>((reading ? POLLIN : 0) | (want_output ? POLLOUT : 0)),
                          0};
        }
        if (poll(watched, 2, -1) < 0 && errno != EINTR) return;
        std::uint64_t drained;
        // The first read sets the eventfd counter back to zero and the next fails with EAGAIN,
        // which ends the loop. Left undrained, it would make each poll return at once. Draining
        // comes before playing, so an action queued later still wakes the next round.
        while (read(wake_fd_, &drained, sizeof drained) > 0) {
        }
        if (client_fd_ < 0 && !client_connected_ && (watched[1].revents & POLLIN)) accept_client();
        // For a client accepted just above, revents still holds the listener's POLLIN, so it is
        // read in the same round; with nothing there yet the non-blocking socket gives EAGAIN.
        // Hang-ups and errors also go to recv, which reports them as the end.
        if (client_fd_ >= 0 && !client_ended_ &&
            (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            read_from_client();
        }
        // Tried without looking at POLLOUT, so actions queued by a reaction during the read go out
        // in this round. A full socket buffer merely leaves them for later.
        if (client_fd_ >= 0) play_actions();
    }
}

void LoopbackServer::accept_client() {
    // An accepted socket does not inherit the listener's non-blocking mode on Linux, so it is
    // asked for again; a blocking one would stall the peer thread in recv.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    client_fd_ = fd;
    std::lock_guard lock(mutex_);
    client_connected_ = true;
    changed_.notify_all();
}

// Holds the lock throughout, which is bearable because no call here blocks.
bool LoopbackServer::play_actions() {
    std::unique_lock lock(mutex_);
    while (!actions_.empty()) {
        Action& action = actions_.front();
        if (action.kind == Action::bytes) {
            while (action.sent < action.data.size()) {
                // MSG_NOSIGNAL turns a write to a vanished client into an EPIPE error; otherwise
                // SIGPIPE would end the whole test process.
                ssize_t sent = ::send(client_fd_, action.data.data() + action.sent,
                                      action.data.size() - action.sent, MSG_NOSIGNAL);
                // The action stays at the front with its progress. If 60000 of 100000 bytes were
                // taken, the next round goes on at offset 60000.
                if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return true;
                if (sent < 0) {
                    actions_.clear();  // the client is gone; nothing more can be played
                    changed_.notify_all();
                    return false;
                }
                action.sent += static_cast<std::size_t>(sent);
            }
        } else if (action.kind == Action::close) {
            // Ends only the sending half; the descriptor stays open so that reading goes on. Bytes
            // queued after this fail to send, which empties the queue.
            shutdown(client_fd_, SHUT_WR);
        } else {
            const linger abortive{1, 0};
            setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(client_fd_);
            client_fd_ = -1;
            client_ended_ = true;
            // Destroys the element that action refers to, so it must not be used from here on.
            actions_.clear();
            changed_.notify_all();
            return false;
        }
        actions_.pop_front();
        changed_.notify_all();
    }
    return true;
}

void LoopbackServer::read_from_client() {
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t count = recv(client_fd_, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) return;
        // Zero is an orderly end, a negative count an error such as a reset; both end the
        // recording. An incomplete packet left in unparsed_ is never recorded.
        if (count <= 0) {
            end_client_reading();
            return;
        }
        unparsed_.insert(unparsed_.end(), buffer, buffer + count);
        // TCP keeps no packet borders: one recv may bring several packets or a fragment. A length
        // field of 00 0A makes total 18; with fewer bytes at hand the loop stops and waits for
        // more.
        while (unparsed_.size() >= HEADER_BYTES) {
            const std::size_t total = HEADER_BYTES + big_endian(unparsed_.data(), 2);
            if (unparsed_.size() < total) break;
            RecordedPacket packet;
            packet.type = big_endian(unparsed_.data() + 2, 2);
            packet.parameter = big_endian(unparsed_.data() + 4, 4);
            packet.bytes.assign(unparsed_.begin(), unparsed_.begin() + total);
            packet.payload.assign(packet.bytes.begin() + HEADER_BYTES, packet.bytes.end());
            unparsed_.erase(unparsed_.begin(), unparsed_.begin() + total);
            record(std::move(packet));
        }
    }
}

void LoopbackServer::record(RecordedPacket packet) {
    Reaction reaction;
    {
        std::lock_guard lock(mutex_);
        packets_.push_back(packet);
        if (auto found = reactions_.find(packet.type); found != reactions_.end()) {
            reaction = found->second;
        }
        changed_.notify_all();
    }
    // Called on a copy and after the lock is released, because a reaction that queues an action
    // locks the same non-recursive mutex and would deadlock. A waiting test may therefore see the
    // packet before its reaction has run.
    if (reaction) reaction(*this, packet);
}

void LoopbackServer::end_client_reading() {
    std::lock_guard lock(mutex_);
    // The descriptor stays open, so actions still queued can go to a client that closed only its
    // sending side.
    client_ended_ = true;
    changed_.notify_all();
}

LoopbackRelay::LoopbackRelay(Answer answer, std::vector<std::vector<std::uint8_t>> script) {
    // Queued before any client can connect, so it is the first thing a client receives. The
    // reaction below holds its own copies of answer and script, since it runs after the
    // constructor's arguments are gone.
    peer_.send_packet(protocol::PROXY_READY);
    peer_.when_received(protocol::PROXY_CONNECT,
                        [answer, script](LoopbackServer& relay, const RecordedPacket&) {
                            switch (answer) {
                                case Answer::close_connection: relay.close(); break;
                                case Answer::reset_connection: relay.reset(); break;
                                case Answer::stay_silent: break;
                                case Answer::play_script:
                                    for (const auto& bytes : script) relay.send_bytes(bytes);
                                    break;
                            }
                        });
}

std::optional<RecordedPacket> LoopbackRelay::proxy_connect(int timeout_ms) {
    // Waits for the first packet of whatever type; the result is also empty when no PROXY_CONNECT
    // is among the packets recorded by then.
    if (!peer_.wait_for_packets(1, timeout_ms)) return std::nullopt;
    for (const RecordedPacket& packet : peer_.packets()) {
        if (packet.type == protocol::PROXY_CONNECT) return packet;
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the clock, so it runs at least once even with a bound of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int open_descriptor_count() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    // The entries include ".", ".." and the descriptor that opendir itself holds, a constant
    // surplus of 3, so compare two results rather than reading one alone.
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
}

std::uint16_t closed_loopback_port() {
    std::uint16_t port = 0;
    int fd = listen_on_loopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace varnel::test
