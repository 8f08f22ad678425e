// Threads whose end is their own Windows thread handle, signalled when the thread has exited.
#include "platform/thread.h"

#include <process.h>

#include <cerrno>
#include <system_error>

#include "platform/win32/handle.h"

namespace varnel::platform {
namespace {

class ThreadEnd final : public Waitable {
public:
    explicit ThreadEnd(HANDLE handle) : handle_(handle) {}
    NativeWaitHandle native_wait_handle() const override { return win32::from_handle(handle_); }

private:
    HANDLE handle_;
};

unsigned __stdcall run_procedure(void* argument) {
    std::unique_ptr<std::function<void()>> procedure(static_cast<std::function<void()>*>(argument));
    (*procedure)();
    return 0;
}

}  // namespace

struct Thread::State {
    HANDLE handle = nullptr;
    ThreadEnd end{nullptr};
    bool joined = false;
};

Thread Thread::start(std::function<void()> procedure) {
    auto owned = std::make_unique<std::function<void()>>(std::move(procedure));
    // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state.
    const auto handle = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, run_procedure, owned.get(), 0, nullptr));
    if (handle == nullptr) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
    owned.release();  // the thread owns it now
    Thread started;
    started.state_ = std::make_unique<State>(State{handle, ThreadEnd(handle), false});
    return started;
}

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        if (state_) CloseHandle(state_->handle);
        state_ = std::move(other.state_);
    }
    return *this;
}

// The handle stays open after joining: ended() remains a valid, signalled waitable.
Thread::~Thread() {
    join();
    if (state_) CloseHandle(state_->handle);
}

Waitable& Thread::ended() { return state_->end; }

bool Thread::has_ended() const {
    return state_ && WaitForSingleObject(state_->handle, 0) == WAIT_OBJECT_0;
}

void Thread::join() {
    if (state_ && !state_->joined) {
        WaitForSingleObject(state_->handle, INFINITE);
        state_->joined = true;
    }
}

}  // namespace varnel::platform
