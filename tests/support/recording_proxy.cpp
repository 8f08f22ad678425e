// The recording forwarder: one thread, poll over the listener and every pair of sockets.
#include "support/recording_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace varnel::test {

namespace {

// Carries loopback connections to another port and keeps a copy of what passes. The constructor
// binds the listener and starts one thread in serve, which accepts clients, dials the target for
// them and hands readable sockets to carry. There the bytes are recorded, optionally cut into
// packets, and sent on. The pairs are locals of serve and need no lock; the capture and the packet
// types are shared with the test's threads under capture_lock_. The destructor ends the thread
// through a pipe before it closes the listener.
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

RecordingProxy::RecordingProxy(std::uint16_t target_port, ClientEnd client_end, Offers offers)
    : target_port_(target_port), client_end_(client_end), offers_(offers) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind takes a free one, and getsockname writes it back into the same
    // address.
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
    // Started last, because serve uses the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
    // The byte makes the pipe readable, which ends a poll that has no timeout. The join comes
    // before the closes so that the thread is not left polling descriptors whose numbers may be
    // reused.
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

bool RecordingProxy::client_sent(std::uint32_t type) const {
    std::lock_guard lock(capture_lock_);
    return std::find(client_types_.begin(), client_types_.end(), type) != client_types_.end();
}

// Whole packets off the front of `pending`: the 8-byte header (16-bit length, 16-bit type,
// 32-bit parameter, big-endian) and the payload; the offer after a challenge's four bytes, or
// a PROXY_READY's whole payload, is left out and the length told again.
std::string RecordingProxy::strip_offers(std::string& pending) {
    constexpr std::size_t HEADER = 8;
    constexpr std::uint32_t AUTH_CHALLENGE = 1;
    constexpr std::uint32_t PROXY_READY = 10;
    std::string out;
    while (pending.size() >= HEADER) {
        // Without the cast a signed char holding 0xFF would widen to -1 and spoil the length.
        const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(pending[at]); };
        const std::size_t length = static_cast<std::size_t>(byte(0) << 8 | byte(1));
        if (pending.size() < HEADER + length) break;
        const std::uint32_t type = static_cast<std::uint32_t>(byte(2) << 8 | byte(3));
        std::size_t kept = length;
        // A challenge of 260 payload bytes keeps 4: its length bytes become 0 and 4, 12 bytes go
        // out and 268 leave pending.
        if (type == AUTH_CHALLENGE && length > 4) kept = 4;
        if (type == PROXY_READY) kept = 0;
        std::string packet = pending.substr(0, HEADER + kept);
        packet[0] = static_cast<char>(kept >> 8);
        packet[1] = static_cast<char>(kept & 0xFF);
        out += packet;
        // Erases by the original length; by the kept one, the cut offer would be read as the next
        // header.
        pending.erase(0, HEADER + length);
    }
    return out;
}

// Only observes: carry sends the client's bytes on unchanged, perhaps before the packet they
// belong to is whole and noted here.
void RecordingProxy::note_client_packets(std::string& pending) {
    constexpr std::size_t HEADER = 8;
    while (pending.size() >= HEADER) {
        const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(pending[at]); };
        const std::size_t length = static_cast<std::size_t>(byte(0) << 8 | byte(1));
        if (pending.size() < HEADER + length) break;
        {
            std::lock_guard lock(capture_lock_);
            client_types_.push_back(static_cast<std::uint32_t>(byte(2) << 8 | byte(3)));
        }
        pending.erase(0, HEADER + length);
    }
}

bool RecordingProxy::carry(Pair& pair, bool from_client, char* buffer, std::size_t size) {
    const ssize_t count = ::recv(from_client ? pair.client : pair.server, buffer, size, 0);
    if (count <= 0) return false;
    std::string bytes(buffer, static_cast<std::size_t>(count));
    {
        // Recorded before it is forwarded and before any cut, so the capture already holds what a
        // receiver has seen, offers included.
        std::lock_guard lock(capture_lock_);
        capture_ += bytes;
    }
    if (offers_ == Offers::stripped) {
        if (from_client) {
            pair.from_client += bytes;
            note_client_packets(pair.from_client);
        } else {
            pair.from_server += bytes;
            // May be empty while the server's packet is incomplete; nothing is sent then, and the
            // pair goes on.
            bytes = strip_offers(pair.from_server);
        }
    }
    const int to = from_client ? pair.server : pair.client;
    for (std::size_t sent = 0; sent < bytes.size();) {
        // The flag turns a send to a closed peer into an error instead of a SIGPIPE that would end
        // the test process.
        const ssize_t step = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (step <= 0) break;
        sent += static_cast<std::size_t>(step);
    }
    return true;
}

void RecordingProxy::serve() {
    std::vector<Pair> pairs;
    std::vector<int> held;  // clients kept open after their pair ended, never read again
    std::array<char, 16384> buffer{};
    while (true) {
        // Rebuilt for every poll: the pipe at 0, the listener at 1, then pair i's client at 2 + 2i
        // and its server at 3 + 2i, so pair 1 has 4 and 5.
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Pair& pair : pairs) {
            watched.push_back({pair.client, POLLIN, 0});
            watched.push_back({pair.server, POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents) break;
        // Only the pairs this poll watched: a pair accepted below has no entry yet.
        const std::size_t watched_pairs = pairs.size();
        if (watched[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? connect_loopback(target_port_) : -1;
            if (server >= 0) {
                pairs.push_back({client, server, {}, {}});
                ++connections_;
            } else if (client >= 0) {
                ::close(client);
            }
        }
        for (std::size_t i = 0; i < watched_pairs; ++i) {
            Pair& pair = pairs[i];
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if (!(watched[2 + 2 * i + static_cast<std::size_t>(side)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ended = !carry(pair, side == 0, buffer.data(), buffer.size());
            }
            if (!ended) continue;
            // One side ended: the pair ends together, as a forwarder's would, unless the
            // client's end is to be held.
            if (client_end_ == ClientEnd::held_open) {
                held.push_back(pair.client);
            } else {
                ::close(pair.client);
            }
            ::close(pair.server);
            // Only marked here, since erasing inside the loop would shift later pairs away from
            // their entries in watched.
            pair.client = pair.server = -1;
        }
        std::erase_if(pairs, [](const Pair& pair) { return pair.client < 0; });
    }
    for (const Pair& pair : pairs) {
        ::close(pair.client);
        ::close(pair.server);
    }
    for (int fd : held) ::close(fd);
}

}  // namespace varnel::test
