// What the program needs from its process and its start-up terminal.
#pragma once

#include <cstddef>

namespace varnel::platform {

// True when standard input and standard output are both terminals.
bool standard_streams_are_terminals();

// Waits for one key press on standard input without echo and without Enter. Returns at once when
// standard input is not a terminal or is at its end.
void wait_for_single_key();

// Overwrites an argument of the command line in place so that process listings no longer show it.
// On Windows this reaches only the C runtime's copy: the system keeps the command line the
// process was started with in the process's own memory, where listings read it.
void hide_argument(char* argument);

}  // namespace varnel::platform

namespace varnel::platform {

// Prepares the process for networking (Windows Sockets 2.2 started; on POSIX, a broken
// connection must not kill it with a signal). Returns 0, or the code of the failure.
int start_network();
// Undoes a successful start_network.
void stop_network();

}  // namespace varnel::platform

#include <string>
#include <vector>

namespace varnel::platform {

// Runs argv[0] (looked up in PATH) with its arguments, without a shell, its standard input
// empty and its standard error the program's own, and collects at most `limit` bytes of its
// standard output into `output` (room for which is reserved before the first read, so the bytes
// are never copied by a reallocation). Blocks until it ends, or for at most `time_limit_ms`
// (-1: no limit), after which it is killed and its output dropped. False with the reason in
// words when it cannot be started, runs out of time, ends through a signal or with a nonzero
// status.
bool run_for_output(const std::vector<std::string>& argv, std::size_t limit, int time_limit_ms, std::string& output,
                    std::string& error);

}  // namespace varnel::platform
