// A forwarder between a client and a server on loopback that keeps every byte it carries, as a
// listener on the path would: tests look in its capture for what must not be readable there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnel::test {

class RecordingProxy {
public:
    // What happens to the client's connection when either side ends: it ends too, as with a
    // plain forwarder, or it is held open and silent until the proxy is destroyed, as a server
    // that never closes its side would hold it.
    enum class ClientEnd { follows, held_open };

    // Listens on 127.0.0.1 at a port the system picks and forwards each connection to
    // 127.0.0.1:target_port, until destroyed.
    explicit RecordingProxy(std::uint16_t target_port, ClientEnd client_end = ClientEnd::follows);
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Both directions of every connection so far, in the order the bytes passed.
    std::string captured() const;
    bool captured_contains(std::string_view text) const { return captured().find(text) != std::string::npos; }
    int connections() const { return connections_.load(); }

private:
    void serve();
    void forward(int client, int server);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::uint16_t target_port_;
    ClientEnd client_end_;
    std::atomic<int> connections_{0};
    mutable std::mutex capture_lock_;
    std::string capture_;
    std::thread thread_;
};

}  // namespace varnel::test
