// The far namespace's thread runs one task at a time, handed over under a lock.
#include "support/neighbour_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/netlink_config.h"

namespace varnel::test {
namespace {

// Keeps a second network namespace alive on a thread and links it to the caller's by a veth pair.
// The constructor has that thread unshare and open a descriptor for its new namespace, creates the
// pair from the near side, then configures each end from a thread inside its own namespace. Steps
// run only while failure_ is empty, so the first error is kept. run() hands serve() a pointer to
// the task and waits until it is null again.
std::string configure_end(const VethEnd& end) {
    for (const std::uint32_t address : end.addresses) {
        if (std::string failure = add_ipv4_address(end.interface, address, end.prefix_length); !failure.empty()) {
            return failure;
        }
    }
    return bring_up_interface(end.interface);
}

}  // namespace

NeighbourNamespace::NeighbourNamespace(const VethEnd& near, const VethEnd& far)
    : thread_([this] { serve(); }) {
    int far_namespace = -1;
    run([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure_ = std::string("unshare(CLONE_NEWNET) for the far namespace: ") + std::strerror(errno);
            return;
        }
        // The path must name the calling thread: /proc/self would give the main thread's
        // namespace, which unshare left alone.
        far_namespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (far_namespace < 0) failure_ = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
        if (failure_.empty()) failure_ = bring_up_interface("lo");
    });
    if (failure_.empty()) failure_ = add_veth_pair(near.interface, far.interface, far_namespace);
    // Needed only until the kernel has placed the far end.
    if (far_namespace >= 0) close(far_namespace);
    if (failure_.empty()) failure_ = configure_end(near);
    if (failure_.empty()) run([&] { failure_ = configure_end(far); });
}

NeighbourNamespace::~NeighbourNamespace() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// The task is borrowed, not copied, which holds because run() returns only after it ended. A task
// must not call run() itself: the lock is already held.
void NeighbourNamespace::run(const std::function<void()>& task) {
    std::unique_lock<std::mutex> hold(lock_);
    task_ = &task;
    changed_.notify_all();
    changed_.wait(hold, [this] { return task_ == nullptr; });
}

void NeighbourNamespace::serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return quit_ || task_ != nullptr; });
        // A pending task is looked at before quit_, so it is still run.
        if (task_ != nullptr) {
            (*task_)();  // under the lock: run() waits for it anyway
            task_ = nullptr;
            changed_.notify_all();
        } else {
            return;
        }
    }
}

}  // namespace varnel::test
