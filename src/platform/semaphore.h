// Counting semaphore with an enforced maximum, waitable together with other handles.
#pragma once

#include <mutex>

#include "platform/wait.h"

namespace varnel::platform {

class Semaphore final : public Waitable {
public:
    // Throws std::system_error when the system cannot make one (no descriptor left).
    Semaphore(int initial_count, int maximum_count);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one count. Fails (returns false, count unchanged) when the maximum would be exceeded.
    bool release();
    // Blocks until a count is available and takes it.
    void acquire();
    int count() const;

    NativeWaitHandle native_wait_handle() const override;
    bool try_acquire() override;

private:
    NativeWaitHandle handle_;  // an eventfd here, a semaphore handle on Windows
    int maximum_;
    int count_;
    mutable std::mutex mutex_;
};

}  // namespace varnel::platform
