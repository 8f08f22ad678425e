// Waiting for one socket and, at the same time, a stop waitable, until a deadline: the wait every
// step of an SLP lookup makes, so that a stop ends any of them at once.
#pragma once

#include <chrono>

#include "platform/wait.h"

namespace varnel::platform {

enum class SocketWait { ready, timed_out, stopped, failed };

// events as for poll (POLLIN, POLLOUT); stop may be null. A stop wins over a ready socket.
SocketWait wait_for_socket(int fd, short events, Waitable* stop,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace varnel::platform
