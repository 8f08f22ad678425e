// Socket failures in words, for the texts that otherwise show only a WinSock number.
#include <cstring>
#include <string>

#include "platform/socket_error.h"

namespace varnel::platform {
namespace {

struct ErrorWords {
    int code;
    const char* words;
};

constexpr ErrorWords WORDS[] = {
    {socket_error::too_many_open_files, "too many open files"},
    {socket_error::not_a_socket, "the socket was closed"},
    {socket_error::address_not_available, "address not available"},
    {socket_error::network_unreachable, "network unreachable"},
    {socket_error::connection_aborted, "connection aborted"},
    {socket_error::connection_reset, "connection reset by the peer"},
    {socket_error::shut_down, "connection shut down"},
    {socket_error::timed_out, "connection timed out"},
    {socket_error::connection_refused, "connection refused"},
    {socket_error::host_unreachable, "no route to host"},
    {socket_error::host_not_found, "host not found"},
    {socket_error::try_again, "the name server did not answer"},
    {socket_error::no_recovery, "the name server failed"},
    {socket_error::no_data, "no address for that name"},
};

// The WinSock numbers all lie above this; below it is an errno shown as it is.
constexpr int WINSOCK_BASE = 10000;

}  // namespace

std::string socket_error_words(int code) {
    for (const ErrorWords& entry : WORDS) {
        if (entry.code == code) return entry.words;
    }
    if (code <= 0 || code >= WINSOCK_BASE) return {};
    std::string words = std::strerror(code);
    if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = static_cast<char>(words[0] - 'A' + 'a');
    return words;
}

}  // namespace varnel::platform
