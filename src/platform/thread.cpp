// Threads that announce their own end through an event.
#include "platform/thread.h"

namespace varnel::platform {

Thread Thread::start(std::function<void()> procedure) {
    Thread started;
    started.ended_ = std::make_unique<Event>();
    Event* ended = started.ended_.get();
    started.thread_ = std::thread([procedure = std::move(procedure), ended] {
        procedure();
        ended->set();  // last act: waiters may now join
    });
    return started;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        ended_ = std::move(other.ended_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace varnel::platform
