// Deadline mode on Windows: non-blocking sockets, and every wait a wait for multiple objects over
// the stop and an event that the socket's network events set.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <chrono>

#include "platform/deadline.h"
#include "platform/socket.h"
#include "platform/win32/handle.h"
#include "platform/win32/socket_address.h"

namespace varnel::platform {
namespace {

using win32::fail_with_last_error;

SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool stop_signalled(Waitable* stop) {
    return stop && WaitForSingleObject(win32::to_handle(stop->native_wait_handle()), 0) == WAIT_OBJECT_0;
}

// Whether the socket is ready now: WSAPoll reports the state, where network events report
// changes only.
bool ready_now(SOCKET socket, short events) {
    WSAPOLLFD watched{socket, events, 0};
    return WSAPoll(&watched, 1, 0) > 0;
}

// The network events are armed before the state is looked at, so a change between the two still
// sets the event. A stop wins over a ready socket.
SocketWait wait_armed(SOCKET socket, WSAEVENT event, long network_events, short poll_events,
                      Waitable* stop, SocketDeadline deadline) {
    HANDLE handles[2] = {event, stop ? win32::to_handle(stop->native_wait_handle()) : nullptr};
    for (;;) {
        if (stop_signalled(stop)) return SocketWait::stopped;
        if (ready_now(socket, poll_events)) return SocketWait::ready;
        const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE,
                                                  static_cast<DWORD>(milliseconds_until(deadline)));
        if (woke == WAIT_OBJECT_0 + 1) return SocketWait::stopped;
        if (woke == WAIT_TIMEOUT) {
            if (std::chrono::steady_clock::now() >= deadline) {
                record_socket_error(socket_error::timed_out);
                return SocketWait::timed_out;
            }
            continue;
        }
        if (woke != WAIT_OBJECT_0) {
            record_socket_error(static_cast<int>(GetLastError()));
            return SocketWait::failed;
        }
        // Resets the event. A connect that failed shows here, where WSAPoll may not report it.
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(socket, event, &happened) != 0) {
            fail_with_last_error();
            return SocketWait::failed;
        }
        // A connect that failed is over, stop or not, and the event carries its reason.
        if ((happened.lNetworkEvents & FD_CONNECT) && happened.iErrorCode[FD_CONNECT_BIT] != 0) {
            record_socket_error(happened.iErrorCode[FD_CONNECT_BIT]);
            return SocketWait::failed;
        }
        if (happened.lNetworkEvents & network_events) return stop_signalled(stop) ? SocketWait::stopped : SocketWait::ready;
    }
}

// Bound at once: Windows refuses to read from a UDP socket that has not been bound yet. Never
// inherited by a started process, and non-blocking for deadline mode. With `shared`, other
// sockets may bind the port too (SO_REUSEADDR is how multicast ports are shared on Windows as
// well). INVALID_SOCKET on failure, recorded for last_socket_error().
SOCKET bound_udp(std::uint32_t address, std::uint16_t port, bool shared) {
    const SOCKET created = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (created == INVALID_SOCKET) {
        fail_with_last_error();
        return INVALID_SOCKET;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
    // A datagram sent to a closed port must not fail a later read on this socket, as Windows
    // does by default when the port's refusal comes back.
    BOOL report_refusal = FALSE;
    DWORD returned = 0;
    WSAIoctl(created, SIO_UDP_CONNRESET, &report_refusal, sizeof report_refusal, nullptr, 0, &returned,
             nullptr, nullptr);
    const BOOL on = TRUE;
    u_long non_blocking = 1;
    const sockaddr_in where = win32::ipv4_endpoint(address, port);
    if ((shared && setsockopt(created, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0) ||
        ioctlsocket(created, FIONBIO, &non_blocking) != 0 ||
        ::bind(created, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        fail_with_last_error();
        closesocket(created);
        return INVALID_SOCKET;
    }
    return created;
}

}  // namespace

Socket Socket::open_udp() {
    const SOCKET created = bound_udp(ipv4_any, 0, false);
    return created == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(created));
}

Socket Socket::bind_udp(std::uint32_t address, std::uint16_t port) {
    const SOCKET created = bound_udp(address, port, true);
    return created == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(created));
}

SocketWait Socket::wait_until(SocketReady want, Waitable* stop, SocketDeadline deadline) {
    const bool readable = want == SocketReady::readable;
    const long network_events = readable ? FD_READ | FD_CLOSE : FD_WRITE | FD_CONNECT | FD_CLOSE;
    const short poll_events = readable ? POLLRDNORM : POLLWRNORM;
    if (!valid()) {
        record_socket_error(WSAENOTSOCK);
        return SocketWait::failed;
    }
    const WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        fail_with_last_error();
        return SocketWait::failed;
    }
    SocketWait result = SocketWait::failed;
    if (WSAEventSelect(native(handle_), event, network_events) == 0) {
        result = wait_armed(native(handle_), event, network_events, poll_events, stop, deadline);
    } else {
        fail_with_last_error();
    }
    // Unhooked again; the socket stays non-blocking, as deadline mode has it anyway.
    WSAEventSelect(native(handle_), nullptr, 0);
    WSACloseEvent(event);
    return result;
}

Socket::Step Socket::try_connect(const IpAddress& address, std::uint16_t port) {
    const win32::SocketEndpoint to = win32::ip_endpoint(address, port);
    if (::connect(native(handle_), to.get(), to.length) == 0) return Step::done;
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Step::would_block;
    fail_with_last_error();
    return Step::failed;
}

// Connected once the socket has a peer. When it has none, getpeername's own error only says
// "not connected"; why the connect failed (refused, unreachable) is in SO_ERROR, where WSAPoll
// reported the failure before the connect event did.
bool Socket::connect_succeeded() {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (getpeername(native(handle_), reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
    const int not_connected = WSAGetLastError();
    int reason = 0;
    int reason_length = sizeof reason;
    if (getsockopt(native(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&reason), &reason_length) != 0 ||
        reason == 0) {
        reason = not_connected;
    }
    record_socket_error(reason);
    return false;
}

// An accepted socket shares its listener's non-blocking mode; set again all the same, since the
// caller relies on it.
SocketStep Socket::accept_now(Socket& accepted, IpAddress& peer_address, std::uint16_t& peer_port) {
    for (;;) {
        win32::SocketEndpoint peer;
        peer.length = sizeof peer.storage;
        const SOCKET taken = ::accept(native(handle_), peer.get(), &peer.length);
        if (taken == INVALID_SOCKET) {
            // A connection that died while still queued is gone: take the next one.
            if (WSAGetLastError() == WSAECONNRESET) continue;
            if (WSAGetLastError() == WSAEWOULDBLOCK) return Step::would_block;
            fail_with_last_error();
            return Step::failed;
        }
        accepted = Socket(static_cast<std::intptr_t>(taken));
        SetHandleInformation(reinterpret_cast<HANDLE>(taken), HANDLE_FLAG_INHERIT, 0);
        win32::send_without_delay(taken);
        u_long non_blocking = 1;
        if (ioctlsocket(taken, FIONBIO, &non_blocking) != 0) {
            fail_with_last_error();
            accepted.close();
            return Step::failed;
        }
        win32::endpoint_parts(peer, peer_address, peer_port);
        return Step::done;
    }
}

SocketStep Socket::send_now(std::span<const std::uint8_t> bytes, std::size_t& sent) {
    sent = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int count = ::send(native(handle_), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
    if (count != SOCKET_ERROR) {
        sent = static_cast<std::size_t>(count);
        return Step::done;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Step::would_block;
    fail_with_last_error();
    return Step::failed;
}

SocketStep Socket::receive_now(std::span<std::uint8_t> buffer, std::size_t& received) {
    received = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    const int count = ::recv(native(handle_), reinterpret_cast<char*>(buffer.data()), chunk, 0);
    if (count != SOCKET_ERROR) {
        received = static_cast<std::size_t>(count);
        return Step::done;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Step::would_block;
    fail_with_last_error();
    return Step::failed;
}

int Socket::send_to(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    const sockaddr_in to = win32::ipv4_endpoint(address, port);
    const int sent = ::sendto(native(handle_), reinterpret_cast<const char*>(bytes.data()),
                              static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                              sizeof to);
    if (sent == SOCKET_ERROR) return fail_with_last_error();
    return static_cast<std::size_t>(sent) == bytes.size() ? 0 : record_socket_error(WSAEMSGSIZE);
}

// A datagram longer than the buffer arrives cut to it, as on POSIX, rather than as a failure.
bool Socket::receive_from(std::span<std::uint8_t> buffer, std::size_t& received,
                          std::uint32_t& from_address, std::uint16_t& from_port) {
    sockaddr_in from{};
    int from_length = sizeof from;
    const int count = ::recvfrom(native(handle_), reinterpret_cast<char*>(buffer.data()),
                                 static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_length);
    if (count == SOCKET_ERROR && WSAGetLastError() != WSAEMSGSIZE) return false;
    received = count == SOCKET_ERROR ? buffer.size() : static_cast<std::size_t>(count);
    win32::endpoint_parts(from, from_address, from_port);
    return true;
}

int Socket::set_multicast_hops(int hops) {
    const DWORD value = static_cast<DWORD>(hops);
    if (setsockopt(native(handle_), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
        return fail_with_last_error();
    }
    return 0;
}

// An interface address of the form 0.0.0.x names the interface by its index.
int Socket::join_multicast_group(std::uint32_t group, unsigned interface_index) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(group);
    membership.imr_interface.s_addr = htonl(interface_index);
    if (setsockopt(native(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&membership),
                   sizeof membership) != 0) {
        return fail_with_last_error();
    }
    return 0;
}

}  // namespace varnel::platform
