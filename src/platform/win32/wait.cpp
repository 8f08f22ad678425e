// wait_any over WaitForMultipleObjects: events, semaphores, thread handles and the console input
// handle are all Windows objects, and the system's wait takes a semaphore's count itself.
#include "platform/wait.h"

#include <vector>

#include "platform/check.h"
#include "platform/win32/handle.h"

namespace varnel::platform {
namespace {

int wait_until(std::span<Waitable* const> waitables, DWORD timeout_ms) {
    if (waitables.empty()) return -1;
    // The program never waits on more than a handful; the system's limit is 64.
    VARNEL_CHECK(waitables.size() <= MAXIMUM_WAIT_OBJECTS);
    std::vector<HANDLE> handles(waitables.size());
    for (std::size_t i = 0; i < waitables.size(); ++i) {
        handles[i] = win32::to_handle(waitables[i]->native_wait_handle());
    }
    run_before_block_hook();
    // "Wait for any" reports the lowest signalled index, as the layer promises.
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                FALSE, timeout_ms);
    if (result == WAIT_TIMEOUT) return -1;
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + handles.size()) {
        return static_cast<int>(result - WAIT_OBJECT_0);
    }
    // A failed wait means a handle was closed while waited on: our own bug, and retrying would
    // spin for ever.
    check_failed("WaitForMultipleObjects failed on a waitable", __FILE__, __LINE__);
}

}  // namespace

int wait_any(std::span<Waitable* const> waitables) { return wait_until(waitables, INFINITE); }

int wait_any_for(std::span<Waitable* const> waitables, int timeout_ms) {
    return wait_until(waitables, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
}

}  // namespace varnel::platform
