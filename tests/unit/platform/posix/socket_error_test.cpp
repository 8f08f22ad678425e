// The errno to WinSock map: every twin, and errnos without one passing through unchanged.
#include "platform/socket_error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace varnel::platform {
namespace {

// Checks winsock_error_from_errno against one table, each row becoming a test of its own. Several
// errnos may share one WinSock number, so the map cannot be reversed: EBADF and ENOTSOCK both give
// 10038.
struct ErrnoCase {
    const char* name;
    int errno_value;
    int expected;
};

// The WinSock numbers are written out, as their WSA names come from Windows headers. A row without
// a twin expects its own errno back.
const ErrnoCase CASES[] = {
    {"refused connect is WSAECONNREFUSED", ECONNREFUSED, 10061},
    {"unusable address is WSAEADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
    {"not a socket is WSAENOTSOCK", ENOTSOCK, 10038},
    {"closed descriptor is WSAENOTSOCK too", EBADF, 10038},
    {"reset is WSAECONNRESET", ECONNRESET, 10054},
    {"shutdown is WSAESHUTDOWN", ESHUTDOWN, 10058},
    {"broken pipe is WSAESHUTDOWN too", EPIPE, 10058},
    {"aborted is WSAECONNABORTED", ECONNABORTED, 10053},
    {"timed out is WSAETIMEDOUT", ETIMEDOUT, 10060},
    {"network unreachable is WSAENETUNREACH", ENETUNREACH, 10051},
    {"host unreachable is WSAEHOSTUNREACH", EHOSTUNREACH, 10065},
    {"address in use has no twin and stays", EADDRINUSE, EADDRINUSE},
    {"invalid argument has no twin and stays", EINVAL, EINVAL},
    {"out of descriptors is WSAEMFILE", EMFILE, 10024},
    {"the system out of files is WSAEMFILE too", ENFILE, 10024},
    {"zero stays zero", 0, 0},
    {"a WinSock number passes through unchanged", 10054, 10054},
};

class SocketErrorMapTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(SocketErrorMapTest, GivesTheWinSockTwinOrTheErrnoItself) {
    EXPECT_EQ(winsock_error_from_errno(GetParam().errno_value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SocketErrorMapTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // Test names may not hold spaces or punctuation, so "zero stays
                                 // zero" becomes "zero_stays_zero"; descriptions must stay
                                 // distinct after this change. The cast matters because isalnum is
                                 // undefined for negative char values.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace varnel::platform
