// A second network namespace beside the test's own (see network_namespace.h), joined to it by a
// veth pair, so that a test can play two machines of one link: what one sends by multicast
// reaches the other, and nothing reaches the machine's own network. The far namespace belongs
// to a thread of this object (network namespaces are per thread); sockets opened by work run on
// that thread live there, wherever they are used afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::test {

struct VethEnd {
    std::string interface;
    std::vector<std::uint32_t> addresses;  // host order; the first is the interface's own
    int prefix_length = 24;
};

class NeighbourNamespace {
public:
    // Makes the far namespace with lo up, the veth pair between the calling thread's namespace
    // (near) and it (far), and both ends up with their addresses. Only inside the body of
    // run_in_own_network_namespace. Check failure() before use.
    NeighbourNamespace(const VethEnd& near, const VethEnd& far);
    ~NeighbourNamespace();
    NeighbourNamespace(const NeighbourNamespace&) = delete;
    NeighbourNamespace& operator=(const NeighbourNamespace&) = delete;

    // Empty when both ends are up; otherwise what went wrong.
    const std::string& failure() const { return failure_; }

    // Runs the task on the far namespace's thread and returns when it has ended.
    void run(const std::function<void()>& task);

private:
    void serve();

    std::string failure_;
    std::mutex lock_;
    std::condition_variable changed_;
    const std::function<void()>* task_ = nullptr;  // guarded by lock_
    bool quit_ = false;                            // guarded by lock_
    std::thread thread_;
};

}  // namespace varnel::test
