// varnel-relay: greets with PROXY_READY, connects on to the server the client names, and
// forwards both ways until either side is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/burst_log.h"
#include "agent/relay/relay_targets.h"
#include "platform/event.h"
#include "platform/posix/unique_fd.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace varnel::agent {

inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 2035;

struct RelayConfig {
    platform::IpAddress listen_address = platform::ipv4_loopback;
    std::uint16_t listen_port = DEFAULT_RELAY_PORT;
    // The default serves a relay that only this machine can reach (see relay_options.h).
    std::vector<RelayTarget> allowed = {{"", 2034, true}};
    // Targets that trust this relay to say who its clients are: each gets a PROXY header first.
    std::vector<RelayTarget> proxy_header_targets;
    // For PROXY_CONNECT to arrive. Short: until then a connection costs the relay a thread and
    // tells it nothing, which is all a flood of silent sockets needs.
    int connect_request_timeout_ms = 5000;
    // Connections from one address that may wait for their PROXY_CONNECT at once; a newer one
    // evicts the oldest, so one address cannot hold the relay's room for everyone.
    int max_waiting_per_address = 4;
    // The relay's own key when it is the TLS end for its clients: PROXY_READY then carries the
    // same offer as the agent's challenge. Null: the original exchange only.
    std::shared_ptr<platform::TlsServerIdentity> tls;
    bool require_tls = false;  // a client that names its target in the clear is refused
    int connect_timeout_ms = 10000;          // for the target to take the connection (and the name lookup)
    int max_connections = 256;               // relayed at once; fewer when descriptors are short
};

// One thread accepts; each connection runs on a thread of its own, up to the cap, and a second
// one while it forwards, one per direction. Every wait of a connection also watches the stop
// event, so stop() ends them all within moments.
class RelayServer {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit RelayServer(RelayConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Serves until stop(); then ends every connection and joins its thread.
    void run();
    // Any thread, async-signal-safe.
    void stop();

private:
    struct Connection {
        platform::Socket client;
        platform::IpAddress address;
        std::uint16_t port = 0;
        std::thread thread;
        std::atomic<bool> finished{false};
        std::atomic<bool> evicted{false};
        std::mutex lock;
        // Until the client has asked for a target; guarded by `lock`, so that the accepting
        // thread shuts a waiting client down (evicts it) but never one already relayed.
        bool waiting = true;
    };
    void serve(Connection& connection);
    void start_connection(platform::Socket client, platform::IpAddress address, std::uint16_t port);
    void reap_finished();
    // Makes room for one more waiting connection from `address`.
    void evict_oldest_waiting(const platform::IpAddress& address);
    std::size_t live_connections() const;
    // Leaves the listener alone a moment; false when the relay stopped meanwhile.
    bool pause_accepting();

    RelayConfig config_;
    platform::Socket listener_;
    platform::Event stop_event_;  // set once stop() was called; every connection watches it
    platform::UniqueFd spare_;  // closed for a moment to refuse a connection when no descriptor is left
    std::uint16_t port_ = 0;
    std::size_t connection_cap_ = 0;
    std::list<Connection> connections_;  // accepting thread only
    BurstLog refusals_;                  // accepting thread only
    BurstLog evictions_;                 // accepting thread only
};

}  // namespace varnel::agent
