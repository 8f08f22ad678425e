// One poll over the socket and the stop waitable's descriptor, again after signals.
#include "platform/socket_wait.h"

#include <poll.h>

#include <cerrno>

namespace varnel::platform {

SocketWait wait_for_socket(int fd, short events, Waitable* stop,
                           std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    if (stop) fds[1].fd = static_cast<int>(stop->native_wait_handle());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        const int ready = poll(fds, stop ? 2 : 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return SocketWait::failed;
        if (stop && fds[1].revents != 0) return SocketWait::stopped;
        if (fds[0].revents != 0) return SocketWait::ready;
        if (Clock::now() >= deadline) return SocketWait::timed_out;
    }
}

}  // namespace varnel::platform
