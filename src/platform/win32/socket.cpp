// Sockets on Windows Sockets 2: every failure already is its WinSock number.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/check.h"
#include "platform/win32/socket_address.h"

namespace varnel::platform {
namespace win32 {

int fail_with_last_error() { return record_socket_error(WSAGetLastError()); }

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

// Each send is one whole, small packet that usually waits for an answer: holding it back for
// Nagle's algorithm only adds the peer's delayed-acknowledgement time.
void send_without_delay(SOCKET socket) {
    const BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace win32

namespace {

using win32::fail_with_last_error;
using win32::ip_endpoint;
using win32::send_without_delay;
using win32::SocketEndpoint;

SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// A blocked call that shutdown_both cancelled ends as a shut-down socket's would, so that the
// session's quiet end stays quiet.
int fail_unless_cancelled() {
    const int code = WSAGetLastError();
    if (code == WSA_OPERATION_ABORTED || code == WSAEINTR) return record_socket_error(socket_error::shut_down);
    return record_socket_error(code);
}

// One part of a numeric address as inet_aton reads it: decimal, octal after 0, hex after 0x.
bool parse_address_part(std::string_view text, std::uint64_t& value) {
    int base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
        // "0x" alone is 0, as glibc reads it.
        if (text.empty()) {
            value = 0;
            return true;
        }
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (digit >= base) return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFu) return false;
    }
    return true;
}

}  // namespace

// inet_addr would read the same forms, but cannot tell 255.255.255.255 from a failure.
bool parse_ipv4_address(std::string_view text, std::uint32_t& address) {
    std::uint64_t parts[4] = {};
    int count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 4 || !parse_address_part(part, parts[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Every part but the last is one byte; the last fills the bytes that remain.
    std::uint64_t value = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return false;
        value |= parts[i] << (8 * (3 - i));
    }
    const int last_bits = 8 * (4 - (count - 1));
    if (last_bits < 32 && parts[count - 1] >> last_bits != 0) return false;
    value |= parts[count - 1];
    address = static_cast<std::uint32_t>(value);
    return true;
}

// getaddrinfo reports WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY and WSANO_DATA itself.
int resolve_host_ipv4(const std::string& name, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0) return record_socket_error(result);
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
    if (result != 0) return record_socket_error(result);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        SocketEndpoint endpoint;
        endpoint.length = static_cast<int>(std::min<std::size_t>(entry->ai_addrlen, sizeof endpoint.storage));
        std::memcpy(&endpoint.storage, entry->ai_addr, static_cast<std::size_t>(endpoint.length));
        IpAddress address;
        std::uint16_t unused_port = 0;
        if (!win32::endpoint_parts(endpoint, address, unused_port)) continue;
        if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses.empty() ? record_socket_error(socket_error::no_data) : 0;
}

// getservbyname answers in a buffer of the calling thread's own.
int resolve_service_port(const std::string& name, const char* protocol, std::uint16_t& port) {
    const servent* found = getservbyname(name.c_str(), protocol);
    if (found == nullptr) return record_socket_error(socket_error::no_data);
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return 0;
}

// Windows has no such signal: a send to a dead peer fails with its code.
void ignore_broken_pipe_signal() {}

Socket Socket::open_tcp(SocketMode mode, IpFamily family) {
    const SOCKET created = ::socket(win32::address_family(family), SOCK_STREAM, IPPROTO_TCP);
    if (created == INVALID_SOCKET) {
        fail_with_last_error();
        return Socket();
    }
    // Not inherited by any process the program might start.
    SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
    send_without_delay(created);
    u_long non_blocking = 1;
    if (mode == SocketMode::deadlines && ioctlsocket(created, FIONBIO, &non_blocking) != 0) {
        fail_with_last_error();
        closesocket(created);
        return Socket();
    }
    return Socket(static_cast<std::intptr_t>(created));
}

// SO_EXCLUSIVEADDRUSE rather than SO_REUSEADDR: on Windows the latter would let another program
// take over a port that is in use. A port freed by a closed listener is free at once anyway.
Socket Socket::listen_tcp(const IpAddress& address, std::uint16_t port, int backlog, SocketMode mode) {
    Socket listener = open_tcp(mode, address.family());
    if (!listener.valid()) return listener;
    const SOCKET socket = native(listener.handle_);
    const BOOL on = TRUE;
    const DWORD ipv6_only = address.is_unspecified() ? 0 : 1;
    const SocketEndpoint endpoint = ip_endpoint(address, port);
    if (setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
        (address.is_ipv6() && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY,
                                         reinterpret_cast<const char*>(&ipv6_only), sizeof ipv6_only) != 0) ||
        bind(socket, endpoint.get(), endpoint.length) != 0 ||
        listen(socket, backlog) != 0) {
        fail_with_last_error();
        return Socket();
    }
    return listener;
}

// The network events of a deadline-mode wait are unhooked when it ends, so the mode can change.
int Socket::set_mode(SocketMode mode) {
    u_long non_blocking = mode == SocketMode::deadlines ? 1 : 0;
    if (ioctlsocket(native(handle_), FIONBIO, &non_blocking) != 0) return fail_with_last_error();
    return 0;
}

int Socket::connect_to(const IpAddress& address, std::uint16_t port) {
    const SocketEndpoint endpoint = ip_endpoint(address, port);
    if (::connect(native(handle_), endpoint.get(), endpoint.length) == 0) {
        return 0;
    }
    return fail_with_last_error();
}

int Socket::send_all(std::span<const std::uint8_t> bytes, int timeout_ms) {
    // The socket's own send time-out bounds each send; a send that times out leaves the socket
    // unusable, which is what the caller does with it then anyway.
    const DWORD send_timeout = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms == 0 ? 1 : timeout_ms);
    if (setsockopt(native(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout),
                   sizeof send_timeout) == SOCKET_ERROR) {
        return fail_with_last_error();
    }
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int sent = ::send(native(handle_), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
        if (sent == SOCKET_ERROR) return fail_unless_cancelled();
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return 0;
}

int Socket::receive(std::span<std::uint8_t> buffer, std::size_t& received) {
    VARNEL_CHECK(!buffer.empty() && "an empty read cannot be told apart from the peer's close");
    received = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    const int count = ::recv(native(handle_), reinterpret_cast<char*>(buffer.data()), chunk, 0);
    if (count == SOCKET_ERROR) return fail_unless_cancelled();
    received = static_cast<std::size_t>(count);
    return 0;
}

int Socket::wait_readable(int timeout_ms, bool& readable) {
    readable = false;
    if (!valid()) return record_socket_error(WSAENOTSOCK);
    WSAPOLLFD watched{native(handle_), POLLRDNORM, 0};
    const int ready = WSAPoll(&watched, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready == SOCKET_ERROR) return fail_with_last_error();
    if (ready == 0) return 0;
    if (watched.revents & POLLNVAL) return record_socket_error(WSAENOTSOCK);
    // POLLHUP and POLLERR count as readable: the receive that follows reports what happened.
    readable = true;
    return 0;
}

void Socket::shutdown_send() {
    if (valid()) ::shutdown(native(handle_), SD_SEND);
}

// A shutdown alone leaves a receive that is already blocked in another thread waiting for a peer
// that may never close (Wine at least): the blocked call is cancelled as well, and returns with
// WSA_OPERATION_ABORTED or WSAEINTR. A receive that starts after the shutdown reads the end.
void Socket::shutdown_both() {
    if (!valid()) return;
    ::shutdown(native(handle_), SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(native(handle_)), nullptr);
}

void Socket::set_linger_reset() {
    if (!valid()) return;
    const linger abortive{1, 0};
    setsockopt(native(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
}

void Socket::close() {
    if (!valid()) return;
    ::closesocket(native(handle_));
    handle_ = -1;
}

// Where a socket is bound: for an accepted connection, the address and port the peer reached.
static bool bound_endpoint(SOCKET handle, IpAddress& address, std::uint16_t& port) {
    SocketEndpoint bound;
    bound.length = sizeof bound.storage;
    return getsockname(handle, bound.get(), &bound.length) != 0 ? false
                                                                : win32::endpoint_parts(bound, address, port);
}

std::uint16_t Socket::local_port() const {
    IpAddress address;
    std::uint16_t port = 0;
    return valid() && bound_endpoint(native(handle_), address, port) ? port : 0;
}

IpAddress Socket::local_address() const {
    IpAddress address;
    std::uint16_t port = 0;
    return valid() && bound_endpoint(native(handle_), address, port) ? address : IpAddress();
}

Socket Socket::accept(IpAddress* peer_address) {
    SocketEndpoint peer;
    peer.length = sizeof peer.storage;
    const SOCKET accepted = ::accept(native(handle_), peer.get(), &peer.length);
    if (accepted == INVALID_SOCKET) {
        fail_with_last_error();
        return Socket();
    }
    send_without_delay(accepted);
    std::uint16_t peer_port = 0;
    if (peer_address != nullptr) win32::endpoint_parts(peer, *peer_address, peer_port);
    return Socket(static_cast<std::intptr_t>(accepted));
}

}  // namespace varnel::platform
