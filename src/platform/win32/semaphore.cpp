// Counting semaphore on a Windows semaphore object, which enforces the maximum itself.
#include "platform/semaphore.h"

#include <system_error>

#include "platform/check.h"
#include "platform/win32/handle.h"

namespace varnel::platform {

Semaphore::Semaphore(int initial_count, int maximum_count)
    : handle_(win32::from_handle(CreateSemaphoreW(nullptr, initial_count, maximum_count, nullptr))),
      maximum_(maximum_count),
      count_(0) {
    if (handle_ == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateSemaphore");
    VARNEL_CHECK(initial_count >= 0 && initial_count <= maximum_count);
}

Semaphore::~Semaphore() { CloseHandle(win32::to_handle(handle_)); }

// Beyond the maximum ReleaseSemaphore fails and leaves the count as it was.
bool Semaphore::release() {
    std::lock_guard lock(mutex_);
    return ReleaseSemaphore(win32::to_handle(handle_), 1, nullptr) != 0;
}

bool Semaphore::try_acquire() {
    return WaitForSingleObject(win32::to_handle(handle_), 0) == WAIT_OBJECT_0;
}

void Semaphore::acquire() {
    Waitable* self = this;
    wait_any(std::span<Waitable* const>(&self, 1));
}

// Windows tells a semaphore's count only as the previous count of a release, so take one count
// (if there is one) and give it straight back. The lock keeps release() from slipping in between;
// a waiter that takes the count meanwhile only makes the answer one too high, as a snapshot may be.
int Semaphore::count() const {
    std::lock_guard lock(mutex_);
    HANDLE handle = win32::to_handle(handle_);
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return 0;
    LONG previous = 0;
    ReleaseSemaphore(handle, 1, &previous);
    return static_cast<int>(previous) + 1;
}

NativeWaitHandle Semaphore::native_wait_handle() const { return handle_; }

}  // namespace varnel::platform
