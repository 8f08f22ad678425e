// Manual-reset event on an eventfd: a non-zero counter keeps it readable until reset.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace varnel::platform {
namespace {

int descriptor(NativeWaitHandle handle) { return static_cast<int>(handle); }

}  // namespace

Event::Event(bool initially_set) : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // The system can refuse (no descriptor left): not our bug, so not an assert.
    if (handle_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    if (initially_set) set();
}

Event::~Event() { close(descriptor(handle_)); }

void Event::set() {
    // A read-modify-write, so every set stays in the release sequence of the ones before it.
    published_.exchange(true, std::memory_order_release);
    // Writing 1 to a counter that is already non-zero keeps it non-zero; readers never read it.
    std::uint64_t one = 1;
    while (write(descriptor(handle_), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::reset() {
    std::uint64_t value;
    while (read(descriptor(handle_), &value, sizeof value) < 0 && errno == EINTR) {
    }
    published_.exchange(false, std::memory_order_relaxed);
}

bool Event::is_set() const {
    pollfd fd{descriptor(handle_), POLLIN, 0};
    const bool set = poll(&fd, 1, 0) == 1;
    published_.load(std::memory_order_acquire);
    return set;
}

// Always true: a manual-reset event is not consumed. The load only orders memory; refusing on a
// concurrent reset would make wait_any spin on a descriptor that still polls readable.
bool Event::try_acquire() {
    published_.load(std::memory_order_acquire);
    return true;
}

void Event::wait() {
    Waitable* self = this;
    wait_any(std::span<Waitable* const>(&self, 1));
}

NativeWaitHandle Event::native_wait_handle() const { return handle_; }

}  // namespace varnel::platform
