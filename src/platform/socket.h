// IPv4 and IPv6 sockets and name resolution, failures reported as WinSock error numbers:
// blocking TCP for sessions, and TCP and UDP whose every step is bounded by a deadline and a
// stop waitable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"
#include "platform/socket_error.h"
#include "platform/wait.h"

namespace varnel::platform {

// Addresses and ports cross this interface in host byte order: 127.0.0.1 is 0x7F000001 and
// port 2034 is 2034. Whoever puts one on the wire chooses its byte order there.
inline constexpr std::uint32_t ipv4_any = 0;
inline constexpr std::uint32_t ipv4_loopback = 0x7F000001;

// Reads a numeric IPv4 address the way inet_addr does: one to four parts, each decimal, octal
// (leading 0) or hexadecimal (leading 0x), the last part filling the remaining bytes. Unlike
// inet_addr the result is not overloaded: 255.255.255.255 is a valid address here, and whether
// to refuse it is the caller's decision.
bool parse_ipv4_address(std::string_view text, std::uint32_t& address);
// "127.0.0.1" from a host-order address.
std::string format_ipv4_address(std::uint32_t address);

// Looks a host name up for every address it has, IPv4 and IPv6, in the order the system
// prefers, so a caller tries them in turn. A numeric address gives itself. Refuses a zone id
// ("fe80::1%eth0") as host_not_found. Otherwise as resolve_host_ipv4.
int resolve_host(const std::string& name, std::vector<IpAddress>& addresses);

// Looks a host name up for its first IPv4 address. Safe to call from several threads. Returns 0,
// or socket_error::host_not_found, try_again, no_recovery, no_data, or a mapped errno. May block
// for as long as the system's resolver takes.
int resolve_host_ipv4(const std::string& name, std::uint32_t& address);

// Looks a service name up in the system's services list for the protocol ("tcp", "udp").
// Names only: a decimal port text is the caller's to parse. Returns 0 or socket_error::no_data.
int resolve_service_port(const std::string& name, const char* protocol, std::uint16_t& port);

// A broken connection must surface as an error code, never as a signal that ends the process.
// Sends through Socket never raise it; this covers every other write to a dead peer.
void ignore_broken_pipe_signal();

// How a step bounded by a deadline ended. ready: done (or, for a wait, the socket is ready);
// stopped: the stop waitable was signalled, which wins over a ready socket; failed: the system
// refused or the connection broke. failed and timed_out (as socket_error::timed_out) always
// record their own code for last_socket_error(), never leave an older one standing.
enum class SocketWait { ready, timed_out, stopped, failed };
enum class SocketReady { readable, writable };
using SocketDeadline = std::chrono::steady_clock::time_point;
// For a wait that only the stop waitable or the peer ends.
inline constexpr SocketDeadline no_socket_deadline = SocketDeadline::max();

// Blocking: every call may wait (sessions, listeners). Deadlines: no call ever blocks, and
// waiting is done by the *_until calls alone, each bounded by a deadline and a stop waitable.
enum class SocketMode { blocking, deadlines };

// How one try of a step without waiting ended. would_block: the socket had nothing to give or no
// room to take; wait for it (on its native handle, with whatever waits on many) and try again.
// failed: the system refused or the connection broke, the code kept for last_socket_error().
enum class SocketStep { done, would_block, failed };

// One TCP or UDP socket, owned: closed by close() or the destructor. The calls from open_tcp to
// accept are for blocking mode, the *_until, *_now and UDP calls for deadline mode. Failures
// return a WinSock number (also kept for last_socket_error()) and 0 means success. TCP sockets
// opened or accepted here send without delay (Nagle's algorithm off): each send is a whole packet
// already.
//
// Threads: one thread uses a Socket at a time, with two exceptions. While a thread is blocked in
// receive, wait_readable, send_all, accept or a *_until call, another thread may call
// shutdown_both, which makes that call return promptly. And the two directions are independent:
// one thread may receive (receive_until) and wait_readable while another calls send_all
// (send_all_until): a session's receiver thread reads while the main thread sends, and a relay
// forwards each direction on a thread of its own. close() and destruction must wait until no other thread uses it.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A new, unconnected TCP socket for addresses of `family`; check valid(),
    // last_socket_error() says why not.
    static Socket open_tcp(SocketMode mode = SocketMode::blocking, IpFamily family = IpFamily::ipv4);
    // A UDP socket in deadline mode, bound to an ephemeral port of every interface.
    static Socket open_udp();
    // A UDP socket in deadline mode bound to address:port, a port that other sockets of this
    // machine may bind as well: each gets its own copy of a multicast datagram. Invalid on failure.
    static Socket bind_udp(std::uint32_t address, std::uint16_t port);
    // A socket listening on address:port (port 0: the system picks one, see local_port()), with
    // the address reusable at once after a previous listener closed. Invalid on failure. In
    // deadline mode it takes connections by accept_until, and they come in deadline mode too.
    // On an IPv6 address it takes IPv6 connections only, except on :: where it takes IPv4 ones
    // as well, with the peer in the carried form ::ffff:a.b.c.d, whatever the system's default.
    static Socket listen_tcp(const IpAddress& address, std::uint16_t port, int backlog,
                             SocketMode mode = SocketMode::blocking);

    bool valid() const { return handle_ >= 0; }

    // Connects within the system's own time limit; there is none of ours. The socket must have
    // been opened for the address's family.
    int connect_to(const IpAddress& address, std::uint16_t port);
    int connect_ipv4(std::uint32_t address, std::uint16_t port) { return connect_to(address, port); }

    // Returns only when every byte is handed to the system, or on failure (then an unknown part
    // went out). The peer sees the bytes whole and in order. With timeout_ms 0 or more, a peer
    // that takes nothing for that long fails the send with socket_error::timed_out; -1 waits
    // without a limit.
    int send_all(std::span<const std::uint8_t> bytes, int timeout_ms = -1);

    // One read of whatever has arrived, at most buffer.size() bytes (which must not be 0).
    // received 0 with result 0: the peer closed the connection in order, or this side shut it
    // down.
    int receive(std::span<std::uint8_t> buffer, std::size_t& received);

    // Waits until receive would not block (data, the peer's close, a reset or a shutdown), or
    // until timeout_ms passes with readable left false. timeout_ms -1 waits without a limit.
    int wait_readable(int timeout_ms, bool& readable);

    // Ends this side's sending: the peer reads an orderly end, and may go on sending.
    void shutdown_send();

    // Ends both directions. A receive or wait_readable blocked in another thread returns, as if
    // the peer had closed: closing alone does not wake it on Linux. Safe to call more than once.
    void shutdown_both();

    // Makes the coming close send a reset instead of an orderly end; test peers use it.
    void set_linger_reset();

    void close();

    // Gives the socket up to an owner of its own, which closes it: a descriptor on POSIX, a SOCKET
    // on Windows; -1 when there was none.
    std::intptr_t release_native();
    // The same, still owned here: for a wait set that watches many sockets at once. Such a set must
    // let go of it before close(), while the number still names this socket.
    std::intptr_t native_handle() const { return handle_; }

    // The port this socket is bound to, or 0 when it is not bound or invalid.
    std::uint16_t local_port() const;
    // The address this socket is bound to: for an accepted connection, the one the
    // peer reached. 0.0.0.0 when it is not bound or invalid.
    IpAddress local_address() const;

    // Waits for the next connection on a listening socket. The peer's address goes to
    // *peer_address when given. Invalid on failure, for example after shutdown_both.
    Socket accept(IpAddress* peer_address = nullptr);
    // The same for an IPv4 listener; an IPv6 peer that carries no IPv4 address reads as 0.
    Socket accept(std::uint32_t* peer_address);

    // --- Deadline mode: every call returns by `deadline`, or at once when `stop` (may be null)
    // is signalled. ---

    // Waits until the socket is readable (data, a datagram, the peer's close or an error) or
    // writable (room to send, a connect that ended either way).
    SocketWait wait_until(SocketReady want, Waitable* stop, SocketDeadline deadline);
    SocketWait connect_until(const IpAddress& address, std::uint16_t port, Waitable* stop,
                             SocketDeadline deadline);
    // After connect_until was stopped: waits on for the same connect to end, the same way.
    SocketWait finish_connect_until(Waitable* stop, SocketDeadline deadline);
    // Moves a TCP socket to the other mode: a session's socket connects in deadline mode, so
    // that the user can give up waiting, and then runs in blocking mode. 0 or a failure code.
    int set_mode(SocketMode mode);
    SocketWait send_all_until(std::span<const std::uint8_t> bytes, Waitable* stop,
                              SocketDeadline deadline);
    // One read of whatever has arrived, waiting for something first; received 0 when the peer
    // closed in order.
    SocketWait receive_until(std::span<std::uint8_t> buffer, std::size_t& received, Waitable* stop,
                             SocketDeadline deadline);
    // The next connection on a listening socket, with the peer's address and port. When it fails
    // for want of a descriptor the connection stays queued and the listener readable: waiting
    // again at once would spin.
    SocketWait accept_until(Socket& accepted, IpAddress& peer_address, std::uint16_t& peer_port,
                            Waitable* stop, SocketDeadline deadline);
    // The same for an IPv4 listener, as accept's twin.
    SocketWait accept_until(Socket& accepted, std::uint32_t& peer_address, std::uint16_t& peer_port,
                            Waitable* stop, SocketDeadline deadline);

    // --- Deadline mode, one try and no wait: for a caller that waits on many sockets itself ---

    // The next queued connection, in deadline mode, or would_block when none is queued. Out of
    // descriptors it fails with socket_error::too_many_open_files and leaves the connection queued.
    SocketStep accept_now(Socket& accepted, IpAddress& peer_address, std::uint16_t& peer_port);
    // As much of `bytes` as the system takes now (sent may be short of the whole).
    SocketStep send_now(std::span<const std::uint8_t> bytes, std::size_t& sent);
    // Whatever has arrived, at most buffer.size() bytes (not 0); done with received 0 when the peer
    // closed in order.
    SocketStep receive_now(std::span<std::uint8_t> buffer, std::size_t& received);

    // --- UDP, in deadline mode ---

    // The whole datagram or a failure code.
    int send_to(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes);
    // The next queued datagram, cut to the buffer; false when none is queued or the read failed.
    bool receive_from(std::span<std::uint8_t> buffer, std::size_t& received,
                      std::uint32_t& from_address, std::uint16_t& from_port);
    // How many routers a multicast datagram sent from here may cross.
    int set_multicast_hops(int hops);
    // Receives the datagrams sent to `group` that reach the network interface with this index.
    int join_multicast_group(std::uint32_t group, unsigned interface_index);

private:
    explicit Socket(std::intptr_t handle) : handle_(handle) {}

    using Step = SocketStep;
    Step try_connect(const IpAddress& address, std::uint16_t port);
    bool connect_succeeded();

    std::intptr_t handle_ = -1;  // a descriptor here, a SOCKET on Windows; -1 is none
};

}  // namespace varnel::platform
