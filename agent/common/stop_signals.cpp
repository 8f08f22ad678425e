// Stop signals handed to whichever server runs.
#include "agent/common/stop_signals.h"

#include <signal.h>

#include <atomic>

#include "platform/socket.h"

namespace varnel::agent {

namespace {

// One pointer, so a handler sees a whole target or none, whichever thread it interrupts.
std::atomic<const StopTarget*> current_target{nullptr};
static_assert(std::atomic<const StopTarget*>::is_always_lock_free);
volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
    if (const StopTarget* target = current_target.load()) target->stop(target->server);
}

}  // namespace

void install_stop_signals() {
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
    platform::ignore_broken_pipe_signal();
}

void name_stop_target(const StopTarget* target) {
    current_target.store(target);
    // A stop called twice (here and by a signal just now) is still one stop.
    if (target && stop_requested) target->stop(target->server);
}

}  // namespace varnel::agent
