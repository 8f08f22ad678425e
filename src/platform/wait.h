// Waiting on several waitables at once; the lowest ready index wins.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

namespace varnel::platform {

// Opaque handle that the operating system can wait on: a file descriptor on POSIX, a HANDLE on
// Windows.
using NativeWaitHandle = std::intptr_t;

// Anything a thread can wait on. It is "signalled" while its native handle polls readable.
class Waitable {
public:
    virtual ~Waitable() = default;

    virtual NativeWaitHandle native_wait_handle() const = 0;

    // Called by wait_any on the object it is about to report. A semaphore takes one count here;
    // other kinds just answer true. False means another thread took the signal first, and
    // wait_any goes back to waiting. On Windows the system's wait takes the count itself and
    // wait_any does not call this; a direct call takes a count without waiting.
    virtual bool try_acquire() { return true; }
};

// Blocks without a time limit until at least one waitable is signalled and returns the lowest
// signalled index, like waiting for any of several handles on Windows. Before blocking it runs
// the before-block hook (the console's lazy refresh). Returns -1 only for an empty list.
int wait_any(std::span<Waitable* const> waitables);
int wait_any(std::initializer_list<Waitable*> waitables);

// As wait_any, but gives up after timeout_ms and returns -1. Only for the bounded waits that a
// hostile or silent peer must not turn into a hang.
int wait_any_for(std::span<Waitable* const> waitables, int timeout_ms);

// The console installs its lazy refresh here; any thread about to block runs it first.
void set_before_block_hook(std::function<void()> hook);
void run_before_block_hook();

}  // namespace varnel::platform
