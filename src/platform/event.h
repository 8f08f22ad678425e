// Manual-reset event: once set, every wait on it returns until it is reset.
#pragma once

#include <atomic>

#include "platform/wait.h"

namespace varnel::platform {

class Event final : public Waitable {
public:
    // Throws std::system_error when the system cannot make one (no descriptor left).
    explicit Event(bool initially_set = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool is_set() const;
    // Blocks until the event is set.
    void wait();

    NativeWaitHandle native_wait_handle() const override;
    bool try_acquire() override;

private:
    NativeWaitHandle handle_;  // an eventfd here, an event handle on Windows
    // The handle wakes the waiters, but a kernel counter is no ordering in the C++ memory
    // model: this flag is what makes the setter's earlier writes visible to whoever woke.
    std::atomic<bool> published_{false};
};

}  // namespace varnel::platform
