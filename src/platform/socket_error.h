// Socket failures as WinSock error numbers, so every error text shows the number users look up.
#pragma once

#include <string>

namespace varnel::platform {

// The WinSock numbers that the program's texts and its quiet ends name.
namespace socket_error {
inline constexpr int too_many_open_files = 10024;    // WSAEMFILE: EMFILE and ENFILE
inline constexpr int not_a_socket = 10038;           // WSAENOTSOCK: the socket was closed
inline constexpr int address_not_available = 10049;  // WSAEADDRNOTAVAIL
inline constexpr int network_unreachable = 10051;    // WSAENETUNREACH
inline constexpr int connection_aborted = 10053;     // WSAECONNABORTED
inline constexpr int connection_reset = 10054;       // WSAECONNRESET
inline constexpr int shut_down = 10058;              // WSAESHUTDOWN: this side shut it down
inline constexpr int timed_out = 10060;              // WSAETIMEDOUT
inline constexpr int connection_refused = 10061;     // WSAECONNREFUSED
inline constexpr int host_unreachable = 10065;       // WSAEHOSTUNREACH
inline constexpr int host_not_found = 11001;         // WSAHOST_NOT_FOUND
inline constexpr int try_again = 11002;              // WSATRY_AGAIN: name server did not answer
inline constexpr int no_recovery = 11003;            // WSANO_RECOVERY
inline constexpr int no_data = 11004;                // WSANO_DATA: name known, no such record
}  // namespace socket_error

// The WinSock number of the same meaning as errno_value; an errno without a WinSock twin is
// returned unchanged, so it still shows as a number rather than vanishing.
int winsock_error_from_errno(int errno_value);

// The code of the last socket or name-resolution call that failed on the calling thread. Calls
// that succeed leave it alone.
int last_socket_error();
// What the code means, in a few lower-case words ("connection timed out", "too many open
// files"), for an operator's log or a message's tail; empty for a code with no words known.
std::string socket_error_words(int code);

// Keeps `code` as the calling thread's last socket error and returns it; for the implementations.
int record_socket_error(int code);

}  // namespace varnel::platform
