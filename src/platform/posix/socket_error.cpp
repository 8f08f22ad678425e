// The errno to WinSock table.
#include "platform/socket_error.h"

#include <cerrno>

namespace varnel::platform {
namespace {

struct ErrnoTwin {
    int errno_value;
    int winsock_error;
};

// EBADF counts as "not a socket": it is what a call on a socket closed under it reports.
// EPIPE is what Linux gives for a send after this side's shutdown, WinSock's WSAESHUTDOWN.
constexpr ErrnoTwin errno_twins[] = {
    {ECONNREFUSED, socket_error::connection_refused},
    {EADDRNOTAVAIL, socket_error::address_not_available},
    {ENOTSOCK, socket_error::not_a_socket},
    {EBADF, socket_error::not_a_socket},
    {ECONNRESET, socket_error::connection_reset},
    {ESHUTDOWN, socket_error::shut_down},
    {EPIPE, socket_error::shut_down},
    {ECONNABORTED, socket_error::connection_aborted},
    {ETIMEDOUT, socket_error::timed_out},
    {ENETUNREACH, socket_error::network_unreachable},
    {EHOSTUNREACH, socket_error::host_unreachable},
    // The process's limit and the system's: either way no descriptor is left for the socket.
    {EMFILE, socket_error::too_many_open_files},
    {ENFILE, socket_error::too_many_open_files},
};

}  // namespace

int winsock_error_from_errno(int errno_value) {
    for (const ErrnoTwin& twin : errno_twins) {
        if (twin.errno_value == errno_value) return twin.winsock_error;
    }
    return errno_value;
}

}  // namespace varnel::platform
