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

#include "agent/unique_fd.h"

namespace varnel::agent {

inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 2035;

// One permitted target. An empty host allows any host; port 0 any port.
struct RelayTarget {
    std::string host;
    std::uint16_t port = 0;
};

struct RelayConfig {
    std::uint32_t listen_address = 0x7F000001;
    std::uint16_t listen_port = DEFAULT_RELAY_PORT;
    std::vector<RelayTarget> allowed = {{"", 2034}};
    int connect_request_timeout_ms = 30000;  // for PROXY_CONNECT to arrive
};

// True when a target named `host` (as the client wrote it) at `address` (host order, resolved)
// and `port` matches an entry: by the text as given, by dotted address, or by a wildcard.
bool relay_target_allowed(const std::vector<RelayTarget>& allowed, const std::string& host,
                          std::uint32_t address, std::uint16_t port);

// Parses "HOST:PORT" where either part may be "*". False when malformed.
bool parse_relay_target(const std::string& text, RelayTarget& target);

// One thread accepts; each connection runs on a thread of its own.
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
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void serve(UniqueFd client, std::uint32_t address, std::uint16_t port);
    void reap_finished();

    RelayConfig config_;
    UniqueFd listener_;
    UniqueFd stop_event_;  // readable once stop() was called; every connection watches it
    std::uint16_t port_ = 0;
    std::list<Connection> connections_;  // accepting thread only
};

}  // namespace varnel::agent
