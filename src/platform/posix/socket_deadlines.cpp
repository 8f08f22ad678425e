// Deadline mode on POSIX: non-blocking descriptors, and every wait one poll over the socket and
// the stop waitable's descriptor, again after signals.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/deadline.h"
#include "platform/posix/socket_address.h"
#include "platform/socket.h"

namespace varnel::platform {
namespace {

using posix::fail_with_errno;

// Makes single non-blocking socket calls and keeps the waiting apart from them, in wait_until(). A
// stream step ends as done, would_block or failed; after would_block the caller waits for the
// matching readiness and tries the step again. A connect differs: once the socket is writable,
// connect_succeeded() gives its outcome. The stream steps record a failure through
// fail_with_errno() but leave would_block unrecorded, since it is no error.
int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// POSIX lets the two numbers differ, so both are tested.
bool would_block(int errno_value) { return errno_value == EAGAIN || errno_value == EWOULDBLOCK; }

}  // namespace

Socket Socket::open_udp() {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Port 0 has the system pick a free port, so the socket has its own port before the first
    // send.
    const sockaddr_in any = posix::ipv4_endpoint(ipv4_any, 0);
    if (!socket.valid() ||
        ::bind(descriptor(socket.handle_), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        fail_with_errno(errno);
        return Socket();
    }
    return socket;
}

Socket Socket::bind_udp(std::uint32_t address, std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    const sockaddr_in where = posix::ipv4_endpoint(address, port);
    // SO_REUSEADDR has to be set before bind(), which is where the system looks at it for address
    // conflicts.
    if (!socket.valid() || setsockopt(descriptor(socket.handle_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(descriptor(socket.handle_), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        fail_with_errno(errno);
        return Socket();
    }
    return socket;
}

// Waits until the socket is ready, the stop waitable fires or the deadline passes, in that order
// of precedence: with both descriptors ready in one poll, the answer is stopped. A null stop
// leaves only the socket and the clock.
SocketWait Socket::wait_until(SocketReady want, Waitable* stop, SocketDeadline deadline) {
    using Clock = std::chrono::steady_clock;
    const short events = want == SocketReady::readable ? POLLIN : POLLOUT;
    // poll() passes over a negative descriptor in silence and would wait out the deadline.
    if (!valid()) {
        fail_with_errno(EBADF);
        return SocketWait::failed;
    }
    pollfd fds[2] = {{descriptor(handle_), events, 0}, {-1, POLLIN, 0}};
    if (stop) fds[1].fd = static_cast<int>(stop->native_wait_handle());
    for (;;) {
        const int ready = poll(fds, stop ? 2 : 1, milliseconds_until(deadline));
        // The time left is worked out anew on each round, so signals cannot stretch the wait past
        // the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            fail_with_errno(errno);
            return SocketWait::failed;
        }
        if (stop && fds[1].revents != 0) return SocketWait::stopped;
        // poll() reports a closed descriptor as an event, not as its own failure. Tested before
        // the general case below, or it would pass for ready.
        if (fds[0].revents & POLLNVAL) {
            fail_with_errno(EBADF);
            return SocketWait::failed;
        }
        // Any other event counts, not just the one asked for: POLLERR and POLLHUP also end the
        // wait, and the next call on the socket then reports what happened.
        if (fds[0].revents != 0) return SocketWait::ready;
        // Reached only when poll() found nothing; if it came back a little early, the loop goes
        // round again.
        if (Clock::now() >= deadline) {
            record_socket_error(socket_error::timed_out);
            return SocketWait::timed_out;
        }
    }
}

Socket::Step Socket::try_connect(const IpAddress& address, std::uint16_t port) {
    const posix::SocketEndpoint to = posix::ip_endpoint(address, port);
    if (::connect(descriptor(handle_), to.get(), to.length) == 0) return Step::done;
    // Interrupted, the connect goes on in the background like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) return Step::would_block;
    fail_with_errno(errno);
    return Step::failed;
}

// Meant for after a would_block connect has turned writable, which happens on failure too. Reading
// SO_ERROR also clears it, so a second call after a refused connect would no longer see the
// refusal.
bool Socket::connect_succeeded() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor(handle_), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) fail_with_errno(error);
    return error == 0;
}

SocketStep Socket::accept_now(Socket& accepted, IpAddress& peer_address, std::uint16_t& peer_port) {
    for (;;) {
        posix::SocketEndpoint peer;
        // Goes in as the room available and comes back as the size of the peer's address, so it is
        // set afresh on each round.
        peer.length = sizeof peer.storage;
        // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is
        // asked for here.
        const int fd = accept4(descriptor(handle_), peer.get(), &peer.length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            accepted = Socket(fd);
            posix::send_without_delay(fd);
            posix::endpoint_parts(peer, peer_address, peer_port);
            return Step::done;
        }
        // A connection that died while still queued is gone: take the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (would_block(errno)) return Step::would_block;
        fail_with_errno(errno);
        return Step::failed;
    }
}

// Done may mean a partial send: if 600 of 1000 bytes fit the system's buffer, sent is 600 and the
// caller must offer the other 400 again.
SocketStep Socket::send_now(std::span<const std::uint8_t> bytes, std::size_t& sent) {
    sent = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not kill the process.
        const ssize_t count = ::send(descriptor(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count >= 0) {
            sent = static_cast<std::size_t>(count);
            return Step::done;
        }
        if (errno == EINTR) continue;
        if (would_block(errno)) return Step::would_block;
        fail_with_errno(errno);
        return Step::failed;
    }
}

SocketStep Socket::receive_now(std::span<std::uint8_t> buffer, std::size_t& received) {
    received = 0;
    for (;;) {
        const ssize_t count = ::recv(descriptor(handle_), buffer.data(), buffer.size(), 0);
        // On a stream, zero bytes into a non-empty buffer is the peer's orderly end, reported as
        // done with received at 0.
        if (count >= 0) {
            received = static_cast<std::size_t>(count);
            return Step::done;
        }
        if (errno == EINTR) continue;
        if (would_block(errno)) return Step::would_block;
        fail_with_errno(errno);
        return Step::failed;
    }
}

// Returns 0 or the recorded error number. There is no would_block result here: a full send buffer
// comes back as an error like the rest.
int Socket::send_to(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    const sockaddr_in to = posix::ipv4_endpoint(address, port);
    const ssize_t sent = ::sendto(descriptor(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) return fail_with_errno(errno);
    return static_cast<std::size_t>(sent) == bytes.size() ? 0 : fail_with_errno(EMSGSIZE);
}

bool Socket::receive_from(std::span<std::uint8_t> buffer, std::size_t& received,
                          std::uint32_t& from_address, std::uint16_t& from_port) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t count = ::recvfrom(descriptor(handle_), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
    // Also the path for an empty queue, since the socket does not block; the output arguments are
    // then left untouched. An empty datagram gives true with received at 0.
    if (count < 0) return false;
    received = static_cast<std::size_t>(count);
    posix::endpoint_parts(from, from_address, from_port);
    return true;
}

int Socket::set_multicast_hops(int hops) {
    // The option is passed as one byte, so only 0 to 255 come through the cast unchanged.
    const unsigned char value = static_cast<unsigned char>(hops);
    if (setsockopt(descriptor(handle_), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) {
        return fail_with_errno(errno);
    }
    return 0;
}

int Socket::join_multicast_group(std::uint32_t group, unsigned interface_index) {
    ip_mreqn membership{};
    // The group arrives in host order and the system wants network order.
    membership.imr_multiaddr.s_addr = htonl(group);
    // Index 0 leaves the choice of interface to the system.
    membership.imr_ifindex = static_cast<int>(interface_index);
    if (setsockopt(descriptor(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return fail_with_errno(errno);
    }
    return 0;
}

}  // namespace varnel::platform
