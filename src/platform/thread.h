// Threads whose end is a waitable, so a thread can wait for another and for input at once.
#pragma once

#include <functional>
#include <memory>

#include "platform/wait.h"

namespace varnel::platform {

// A started thread. Its end is signalled after the procedure has returned. Joining and releasing
// the handle are separate steps; destroying a joinable Thread joins it, so no thread outlives its
// handle.
class Thread {
public:
    Thread();
    // Throws std::system_error when the system cannot make the thread or its end event.
    static Thread start(std::function<void()> procedure);

    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool started() const { return state_ != nullptr; }
    // Signalled once the procedure has returned. Only valid while started().
    Waitable& ended();
    bool has_ended() const;
    void join();

private:
    // The running thread and its end waitable, as the implementation keeps them: an event the
    // thread sets as its last act (POSIX), or the thread's own handle (Windows).
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace varnel::platform
