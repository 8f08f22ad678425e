// WinSock reports its own numbers; the errno table is kept for callers that translate one.
#include "platform/socket_error.h"

#include <cerrno>

namespace varnel::platform {

// The C runtime's errno values never come from a socket call on Windows; the few that have a
// WinSock twin are translated all the same, so the function means the same on both systems.
int winsock_error_from_errno(int errno_value) {
    switch (errno_value) {
    case ECONNREFUSED: return socket_error::connection_refused;
    case EADDRNOTAVAIL: return socket_error::address_not_available;
    case ENOTSOCK:
    case EBADF: return socket_error::not_a_socket;
    case ECONNRESET: return socket_error::connection_reset;
    case EPIPE: return socket_error::shut_down;
    case ECONNABORTED: return socket_error::connection_aborted;
    case ETIMEDOUT: return socket_error::timed_out;
    case ENETUNREACH: return socket_error::network_unreachable;
    case EHOSTUNREACH: return socket_error::host_unreachable;
    case EMFILE:
    case ENFILE: return socket_error::too_many_open_files;
    default: return errno_value;
    }
}

}  // namespace varnel::platform
