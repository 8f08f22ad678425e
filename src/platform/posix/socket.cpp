// Sockets on BSD sockets and the glibc resolver, every failure turned into its WinSock number.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform/check.h"
#include "platform/deadline.h"
#include "platform/posix/socket_address.h"

namespace varnel::platform {
namespace posix {

int fail_with_errno(int errno_value) { return record_socket_error(winsock_error_from_errno(errno_value)); }

sockaddr_in ipv4_endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(address);
    return endpoint;
}

void endpoint_parts(const sockaddr_in& endpoint, std::uint32_t& address, std::uint16_t& port) {
    address = ntohl(endpoint.sin_addr.s_addr);
    port = ntohs(endpoint.sin_port);
}

int address_family(IpFamily family) { return family == IpFamily::ipv6 ? AF_INET6 : AF_INET; }

SocketEndpoint ip_endpoint(const IpAddress& address, std::uint16_t port) {
    SocketEndpoint endpoint;
    if (!address.is_ipv6()) {
        const sockaddr_in ipv4 = ipv4_endpoint(address.ipv4(), port);
        std::memcpy(&endpoint.storage, &ipv4, sizeof ipv4);
        endpoint.length = sizeof ipv4;
        return endpoint;
    }
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    std::copy(address.bytes().begin(), address.bytes().end(), ipv6.sin6_addr.s6_addr);
    std::memcpy(&endpoint.storage, &ipv6, sizeof ipv6);
    endpoint.length = sizeof ipv6;
    return endpoint;
}

bool endpoint_parts(const SocketEndpoint& endpoint, IpAddress& address, std::uint16_t& port) {
    if (endpoint.storage.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &endpoint.storage, sizeof ipv4);
        std::uint32_t number = 0;
        endpoint_parts(ipv4, number, port);
        address = IpAddress(number);
        return true;
    }
    if (endpoint.storage.ss_family != AF_INET6) return false;
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &endpoint.storage, sizeof ipv6);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(std::begin(ipv6.sin6_addr.s6_addr), std::end(ipv6.sin6_addr.s6_addr), bytes.begin());
    address = IpAddress::ipv6(bytes);
    port = ntohs(ipv6.sin6_port);
    return true;
}

// Every packet of the protocol is small and most wait for an answer: with Nagle's algorithm a
// key sent while the previous acknowledgement is still unanswered would sit until the peer's
// delayed ACK, about 40 ms. Each send is one whole packet, so nothing is gained by holding it.
void send_without_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace posix

namespace {

using posix::fail_with_errno;
using posix::ip_endpoint;
using posix::send_without_delay;
using posix::SocketEndpoint;

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

struct ResolverTwin {
    int resolver_error;
    int winsock_error;
};

constexpr ResolverTwin resolver_twins[] = {
    {EAI_NONAME, socket_error::host_not_found},
    {EAI_AGAIN, socket_error::try_again},
    {EAI_FAIL, socket_error::no_recovery},
    {EAI_NODATA, socket_error::no_data},
    {EAI_ADDRFAMILY, socket_error::no_data},  // the name has addresses, none of them IPv4
};

int winsock_error_from_resolver(int resolver_error, int errno_value) {
    if (resolver_error == EAI_SYSTEM) return winsock_error_from_errno(errno_value);
    for (const ResolverTwin& twin : resolver_twins) {
        if (twin.resolver_error == resolver_error) return twin.winsock_error;
    }
    return socket_error::no_recovery;
}

// Milliseconds left until deadline for poll(); -1 stays "no limit".
int milliseconds_left(int timeout_ms, std::chrono::steady_clock::time_point deadline) {
    return timeout_ms < 0 ? -1 : milliseconds_until(deadline);
}

// A signal that interrupts a blocking connect does not stop it: the handshake goes on in the
// kernel, and calling connect again would only report EALREADY. Wait for it to end instead.
int finish_interrupted_connect(int fd) {
    pollfd writable{fd, POLLOUT, 0};
    while (poll(&writable, 1, -1) < 0) {
        if (errno != EINTR) return fail_with_errno(errno);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return fail_with_errno(errno);
    return error == 0 ? 0 : fail_with_errno(error);
}

// Waits until the send buffer has room again (or the connection broke, which the next send
// reports). Returns 0, or socket_error::timed_out once the deadline has passed.
int wait_writable(int fd, int timeout_ms, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd watched{fd, POLLOUT, 0};
        const int ready = poll(&watched, 1, milliseconds_left(timeout_ms, deadline));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return fail_with_errno(errno);
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
            return record_socket_error(socket_error::timed_out);
        }
    }
}

// Blocking accept that survives signals and connections that died while still queued.
int accept_retrying(int fd, SocketEndpoint& peer) {
    for (;;) {
        peer.length = sizeof peer.storage;
        int accepted = accept4(fd, peer.get(), &peer.length, SOCK_CLOEXEC);
        if (accepted >= 0) return accepted;
        if (errno != EINTR && errno != ECONNABORTED) return -1;
    }
}

}  // namespace

bool parse_ipv4_address(std::string_view text, std::uint32_t& address) {
    // inet_aton needs a terminated string and would stop early at an embedded NUL.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    in_addr parsed{};
    if (inet_aton(terminated.c_str(), &parsed) == 0) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

int resolve_host_ipv4(const std::string& name, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0) return record_socket_error(winsock_error_from_resolver(result, errno));
    const auto* endpoint = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address = ntohl(endpoint->sin_addr.s_addr);
    freeaddrinfo(found);
    return 0;
}

int resolve_host(const std::string& name, std::vector<IpAddress>& addresses) {
    addresses.clear();
    // getaddrinfo would take the zone and hand back a scoped address that IpAddress cannot hold.
    if (name.find('%') != std::string::npos) return record_socket_error(socket_error::host_not_found);
    IpAddress numeric;
    if (parse_ip_address(name, numeric)) {
        addresses.push_back(numeric);
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0) return record_socket_error(winsock_error_from_resolver(result, errno));
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        SocketEndpoint endpoint;
        endpoint.length = std::min<socklen_t>(entry->ai_addrlen, sizeof endpoint.storage);
        std::memcpy(&endpoint.storage, entry->ai_addr, endpoint.length);
        IpAddress address;
        std::uint16_t unused_port = 0;
        if (!posix::endpoint_parts(endpoint, address, unused_port)) continue;
        if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses.empty() ? record_socket_error(socket_error::no_data) : 0;
}

int resolve_service_port(const std::string& name, const char* protocol, std::uint16_t& port) {
    servent entry{};
    servent* found = nullptr;
    std::vector<char> scratch(1024);
    int result;
    while ((result = getservbyname_r(name.c_str(), protocol, &entry, scratch.data(),
                                     scratch.size(), &found)) == ERANGE) {
        scratch.resize(scratch.size() * 2);
    }
    if (result != 0 || found == nullptr) return record_socket_error(socket_error::no_data);
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return 0;
}

void ignore_broken_pipe_signal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

Socket Socket::open_tcp(SocketMode mode, IpFamily family) {
    const int flags = SOCK_CLOEXEC | (mode == SocketMode::deadlines ? SOCK_NONBLOCK : 0);
    int fd = ::socket(posix::address_family(family), SOCK_STREAM | flags, 0);
    if (fd < 0) {
        fail_with_errno(errno);
    } else {
        send_without_delay(fd);
    }
    return Socket(fd);
}

Socket Socket::listen_tcp(const IpAddress& address, std::uint16_t port, int backlog, SocketMode mode) {
    Socket listener = open_tcp(mode, address.family());
    if (!listener.valid()) return listener;
    const int fd = descriptor(listener.handle_);
    const int on = 1;
    const int ipv6_only = address.is_unspecified() ? 0 : 1;
    const SocketEndpoint endpoint = ip_endpoint(address, port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (address.is_ipv6() && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &ipv6_only, sizeof ipv6_only) < 0) ||
        bind(fd, endpoint.get(), endpoint.length) < 0 ||
        listen(fd, backlog) < 0) {
        fail_with_errno(errno);
        return Socket();
    }
    return listener;
}

int Socket::set_mode(SocketMode mode) {
    const int fd = descriptor(handle_);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail_with_errno(errno);
    const int wanted = mode == SocketMode::deadlines ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return fail_with_errno(errno);
    return 0;
}

int Socket::connect_to(const IpAddress& address, std::uint16_t port) {
    const SocketEndpoint endpoint = ip_endpoint(address, port);
    const int fd = descriptor(handle_);
    if (::connect(fd, endpoint.get(), endpoint.length) == 0) return 0;
    if (errno == EINTR) return finish_interrupted_connect(fd);
    return fail_with_errno(errno);
}

int Socket::send_all(std::span<const std::uint8_t> bytes, int timeout_ms) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not kill the process.
        // MSG_DONTWAIT: a full send buffer is waited for in wait_writable, which keeps the deadline.
        ssize_t sent = ::send(descriptor(handle_), bytes.data(), bytes.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_with_errno(errno);
        const int code = wait_writable(descriptor(handle_), timeout_ms, deadline);
        if (code != 0) return code;
    }
    return 0;
}

int Socket::receive(std::span<std::uint8_t> buffer, std::size_t& received) {
    VARNEL_CHECK(!buffer.empty() && "an empty read cannot be told apart from the peer's close");
    received = 0;
    for (;;) {
        ssize_t count = ::recv(descriptor(handle_), buffer.data(), buffer.size(), 0);
        if (count >= 0) {
            received = static_cast<std::size_t>(count);
            return 0;
        }
        if (errno != EINTR) return fail_with_errno(errno);
    }
}

int Socket::wait_readable(int timeout_ms, bool& readable) {
    readable = false;
    // poll() skips negative descriptors silently and would wait out the whole timeout.
    if (!valid()) return fail_with_errno(EBADF);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd watched{descriptor(handle_), POLLIN, 0};
        // The console's resize signal lands on any thread: an interrupted wait just waits on.
        int ready = poll(&watched, 1, milliseconds_left(timeout_ms, deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail_with_errno(errno);
        }
        if (ready == 0) return 0;
        if (watched.revents & POLLNVAL) return fail_with_errno(EBADF);
        // POLLHUP and POLLERR count as readable: the receive that follows reports what happened.
        readable = true;
        return 0;
    }
}

void Socket::shutdown_send() {
    if (valid()) ::shutdown(descriptor(handle_), SHUT_WR);
}

void Socket::shutdown_both() {
    if (valid()) ::shutdown(descriptor(handle_), SHUT_RDWR);
}

void Socket::set_linger_reset() {
    if (!valid()) return;
    const linger abortive{1, 0};
    setsockopt(descriptor(handle_), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void Socket::close() {
    if (!valid()) return;
    // Not retried on EINTR: Linux has released the descriptor either way.
    ::close(descriptor(handle_));
    handle_ = -1;
}

// Where a socket is bound: for an accepted connection, the address and port the peer reached.
static bool bound_endpoint(int handle, IpAddress& address, std::uint16_t& port) {
    SocketEndpoint bound;
    bound.length = sizeof bound.storage;
    return getsockname(handle, bound.get(), &bound.length) < 0 ? false
                                                                : posix::endpoint_parts(bound, address, port);
}

std::uint16_t Socket::local_port() const {
    IpAddress address;
    std::uint16_t port = 0;
    return valid() && bound_endpoint(descriptor(handle_), address, port) ? port : 0;
}

IpAddress Socket::local_address() const {
    IpAddress address;
    std::uint16_t port = 0;
    return valid() && bound_endpoint(descriptor(handle_), address, port) ? address : IpAddress();
}

Socket Socket::accept(IpAddress* peer_address) {
    SocketEndpoint peer;
    int accepted = accept_retrying(descriptor(handle_), peer);
    if (accepted < 0) {
        fail_with_errno(errno);
        return Socket();
    }
    send_without_delay(accepted);
    std::uint16_t peer_port = 0;
    if (peer_address != nullptr) posix::endpoint_parts(peer, *peer_address, peer_port);
    return Socket(accepted);
}

}  // namespace varnel::platform
