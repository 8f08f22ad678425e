// wait_any over poll(): every Waitable is a descriptor that polls readable while signalled.
#include "platform/wait.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <vector>

#include "platform/check.h"
#include "platform/deadline.h"

namespace varnel::platform {
namespace {

constexpr std::size_t USUAL_WAITABLES = 4;  // the session loop's set and fewer: no allocation

// Polls until one waitable is ready and taken, or the deadline passes (-1: no deadline).
int wait_until(std::span<Waitable* const> waitables, int timeout_ms) {
    if (waitables.empty()) return -1;
    std::array<pollfd, USUAL_WAITABLES> usual;
    std::vector<pollfd> more;
    std::span<pollfd> fds(usual.data(), waitables.size());
    if (waitables.size() > usual.size()) {
        more.resize(waitables.size());
        fds = more;
    }
    for (std::size_t i = 0; i < waitables.size(); ++i) {
        fds[i] = {static_cast<int>(waitables[i]->native_wait_handle()), POLLIN, 0};
    }
    // The clock is read only for a wait with a limit: an unlimited one runs once per message.
    const bool limited = timeout_ms >= 0;
    const auto deadline = limited ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)
                                  : std::chrono::steady_clock::time_point::max();
    for (;;) {
        run_before_block_hook();
        int ready = poll(fds.data(), fds.size(), limited ? milliseconds_until(deadline) : -1);
        if (ready < 0 && errno == EINTR) continue;
        // Any other failure means a waitable was destroyed while waited on: our own bug, and
        // retrying would spin for ever.
        VARNEL_CHECK(ready >= 0 && "poll failed on a waitable");
        if (ready <= 0) {
            if (limited && std::chrono::steady_clock::now() >= deadline) return -1;
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP or POLLERR on a waitable's descriptor means it can never be waited on
            // again; report it rather than spin.
            if (fds[i].revents != 0 && waitables[i]->try_acquire()) return static_cast<int>(i);
        }
    }
}

}  // namespace

int wait_any(std::span<Waitable* const> waitables) { return wait_until(waitables, -1); }

int wait_any_for(std::span<Waitable* const> waitables, int timeout_ms) {
    return wait_until(waitables, timeout_ms < 0 ? 0 : timeout_ms);
}

}  // namespace varnel::platform
