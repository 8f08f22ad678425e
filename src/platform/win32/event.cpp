// Manual-reset event on a Windows event object.
#include "platform/event.h"

#include <system_error>

#include "platform/win32/handle.h"

namespace varnel::platform {

Event::Event(bool initially_set)
    : handle_(win32::from_handle(CreateEventW(nullptr, TRUE, initially_set ? TRUE : FALSE, nullptr))) {
    if (handle_ == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEvent");
}

Event::~Event() { CloseHandle(win32::to_handle(handle_)); }

// The system's event orders memory between setter and waiter; published_ is not needed here.
void Event::set() { SetEvent(win32::to_handle(handle_)); }

void Event::reset() { ResetEvent(win32::to_handle(handle_)); }

bool Event::is_set() const { return WaitForSingleObject(win32::to_handle(handle_), 0) == WAIT_OBJECT_0; }

bool Event::try_acquire() { return true; }

void Event::wait() {
    Waitable* self = this;
    wait_any(std::span<Waitable* const>(&self, 1));
}

NativeWaitHandle Event::native_wait_handle() const { return handle_; }

}  // namespace varnel::platform
