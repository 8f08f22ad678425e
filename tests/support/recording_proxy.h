// A forwarder between a client and a server on loopback that keeps every byte it carries, as a
// listener on the path would: tests look in its capture for what must not be readable there.
// It can also act as an attacker on the path who cuts the TLS offer out of the greetings.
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
    // What happens to a TLS offer: passed on, or cut from AUTH_CHALLENGE and PROXY_READY, so that
    // the client sees a server (or relay) of the original kind. Cutting reads both directions as
    // packets, which they stay once no TLS starts.
    enum class Offers { passed, stripped };

    // Listens on 127.0.0.1 at a port the system picks and forwards each connection to
    // 127.0.0.1:target_port, until destroyed.
    explicit RecordingProxy(std::uint16_t target_port, ClientEnd client_end = ClientEnd::follows,
                            Offers offers = Offers::passed);
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Both directions of every connection so far, in the order the bytes passed.
    std::string captured() const;
    bool captured_contains(std::string_view text) const { return captured().find(text) != std::string::npos; }
    int connections() const { return connections_.load(); }
    // With offers stripped: whether any client has sent a packet of that type so far.
    bool client_sent(std::uint32_t type) const;

private:
    // One client's connection and the server's, with the bytes of each side not yet read as a
    // whole packet.
    struct Pair {
        int client = -1;
        int server = -1;
        std::string from_client;
        std::string from_server;
    };
    void serve();
    // Forwards what `from` sent; false when that side has ended.
    bool carry(Pair& pair, bool from_client, char* buffer, std::size_t size);
    std::string strip_offers(std::string& pending);
    void note_client_packets(std::string& pending);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::uint16_t target_port_;
    ClientEnd client_end_;
    Offers offers_;
    std::atomic<int> connections_{0};
    mutable std::mutex capture_lock_;
    std::string capture_;
    std::vector<std::uint32_t> client_types_;  // with offers stripped, under capture_lock_
    std::thread thread_;
};

}  // namespace varnel::test
