// Threads that announce their own end through an event.
#include "platform/thread.h"

#include <thread>

#include "platform/event.h"

namespace varnel::platform {

// Runs a procedure on its own thread and sets an event when it returns, so that others can wait
// for the end as for any Waitable. Destroying or overwriting a Thread joins it first, which blocks
// until the procedure is over.
struct Thread::State {
    Event ended;
    std::thread thread;
};

Thread Thread::start(std::function<void()> procedure) {
    Thread started;
    started.state_ = std::make_unique<State>();
    // Points into the heap-allocated State, so it stays valid when the Thread object is moved.
    Event* ended = &started.state_->ended;
    started.state_->thread = std::thread([procedure = std::move(procedure), ended] {
        procedure();
        ended->set();  // last act: waiters may now join
    });
    return started;
}

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        state_ = std::move(other.state_);
    }
    return *this;
}

Thread::~Thread() { join(); }

Waitable& Thread::ended() { return state_->ended; }

bool Thread::has_ended() const { return state_ && state_->ended.is_set(); }

void Thread::join() {
    if (state_ && state_->thread.joinable()) state_->thread.join();
}

}  // namespace varnel::platform
