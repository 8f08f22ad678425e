// Threads whose end is a waitable, so a thread can wait for another and for input at once.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/event.h"

namespace varnel::platform {

// A started thread. Its end event is set as the thread's last act, after the procedure has
// returned. Joining and releasing the handle are separate steps; destroying a joinable Thread
// joins it, so no thread outlives its handle.
class Thread {
public:
    Thread() = default;
    static Thread start(std::function<void()> procedure);

    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool started() const { return ended_ != nullptr; }
    // Signalled once the procedure has returned. Only valid while started().
    Waitable& ended() { return *ended_; }
    bool has_ended() const { return ended_ && ended_->is_set(); }
    void join();

private:
    std::unique_ptr<Event> ended_;
    std::thread thread_;
};

}  // namespace varnel::platform
