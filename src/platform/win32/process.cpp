// Process-level helpers on Windows: the usage text's key wait, hiding an argument, Winsock start.
#include "platform/process.h"

#include <winsock2.h>
#include <windows.h>
#include <conio.h>

#include <cstring>

#include "platform/secret.h"

namespace varnel::platform {

// The program opens a console of its own, so it needs no terminal from whoever started it.
bool standard_streams_are_terminals() { return true; }

// One key from the console, without echo and without Enter.
void wait_for_single_key() { _getch(); }

// Only the C runtime's copy of the argument: GetCommandLine and process listings still show what
// the process was started with (the README says so).
void hide_argument(char* argument) {
    if (argument) wipe_secret(argument, std::strlen(argument));
}

int start_network() {
    WSADATA data{};
    // WSAStartup returns its error code itself; WSAGetLastError is not yet usable here.
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void stop_network() { WSACleanup(); }

}  // namespace varnel::platform

namespace varnel::platform {

// Not yet: a Windows password command needs CreateProcess with a pipe and its own quoting rules.
bool run_for_output(const std::vector<std::string>&, std::size_t, int, std::string& output, std::string& error) {
    output.clear();
    error = "password commands are not supported on Windows yet";
    return false;
}

}  // namespace varnel::platform
