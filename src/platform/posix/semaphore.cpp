// Counting semaphore on an eventfd in semaphore mode; the maximum is kept here, not by the kernel.
#include "platform/semaphore.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/check.h"

namespace varnel::platform {
namespace {

int descriptor(NativeWaitHandle handle) { return static_cast<int>(handle); }

}  // namespace

Semaphore::Semaphore(int initial_count, int maximum_count)
    : handle_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)),
      maximum_(maximum_count),
      count_(0) {
    // The system can refuse (no descriptor left): not our bug, so not an assert.
    if (handle_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    VARNEL_CHECK(initial_count >= 0 && initial_count <= maximum_count);
    for (int i = 0; i < initial_count; ++i) release();
}

Semaphore::~Semaphore() { close(descriptor(handle_)); }

bool Semaphore::release() {
    std::lock_guard lock(mutex_);
    if (count_ >= maximum_) return false;
    std::uint64_t one = 1;
    while (write(descriptor(handle_), &one, sizeof one) < 0) {
        if (errno != EINTR) return false;
    }
    ++count_;
    return true;
}

bool Semaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    std::uint64_t value;
    for (;;) {
        if (read(descriptor(handle_), &value, sizeof value) == sizeof value) {
            --count_;
            return true;
        }
        if (errno != EINTR) return false;  // EAGAIN: another waiter took the count first
    }
}

void Semaphore::acquire() {
    Waitable* self = this;
    wait_any(std::span<Waitable* const>(&self, 1));
}

int Semaphore::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

NativeWaitHandle Semaphore::native_wait_handle() const { return handle_; }

}  // namespace varnel::platform
