// What every system's wait shares: the before-block hook, and the list form of wait_any.
#include "platform/wait.h"

#include <mutex>
#include <utility>

namespace varnel::platform {
namespace {

std::mutex hook_mutex;
std::function<void()> before_block_hook;

}  // namespace

int wait_any(std::initializer_list<Waitable*> waitables) {
    return wait_any(std::span<Waitable* const>(waitables.begin(), waitables.size()));
}

void set_before_block_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    before_block_hook = std::move(hook);
}

// Runs a copy, outside the lock: the hook may itself wait, or set a new hook.
void run_before_block_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = before_block_hook;
    }
    if (hook) hook();
}

}  // namespace varnel::platform
