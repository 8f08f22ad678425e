// varnel-agent's event loop: the listening socket, the clients and the screens, on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/agent_screens.h"
#include "agent/server/client_session.h"
#include "agent/server/handshake_limiter.h"
#include "agent/server/login_throttle.h"
#include "agent/server/peer_address.h"
#include "agent/server/slp_responder.h"
#include "platform/posix/unique_fd.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace varnel::agent {

inline constexpr std::uint16_t DEFAULT_AGENT_PORT = 2034;

// Limits against hostile or broken clients and programs; tests lower the caps and shorten the times.
struct AgentLimits {
    int logins_per_address = 2;  // connections one address may hold before logging in
    int logins = 64;             // connections not yet logged in, from every address together
    int connections = 0;         // every connection; 0: derived from the descriptor limit
    ThrottleSettings throttle;
    HandshakeLimits handshakes;  // TLS handshakes per address
    int program_grace_ms = 2000;  // an ended screen's program is killed when still there after this
    // A connection that holds a challenge is not evicted for this long, so a client far away can
    // answer; while every candidate has it, a newcomer is refused instead. A network holding
    // most of the slots loses it to a newcomer from another network.
    int challenge_grace_ms = 3000;
    int log_lines_per_minute = 120;  // past it, lines are held back and counted in a summary line
    int log_window_ms = 60000;       // the "minute" of that cap
};

struct AgentConfig {
    platform::IpAddress listen_address = platform::ipv4_loopback;  // loopback unless asked otherwise
    std::uint16_t listen_port = DEFAULT_AGENT_PORT;  // 0: the system picks one
    std::string password;
    std::string server_name;
    std::string description;
    std::vector<ScreenDefinition> screens;
    int login_timeout_ms = 30000;  // a client that has not logged in by then is dropped
    std::optional<SlpEndpoint> slp;  // off unless asked for
    AgentLimits limits;
    // The key the agent offers TLS with; null: the original protocol only, no offer.
    std::shared_ptr<platform::TlsServerIdentity> tls;
    bool require_tls = false;  // refuse logins outside TLS
    bool require_tls_off_loopback = false;  // refuse them from every address but 127.0.0.0/8
    RestartPolicy restart;  // for screens whose program ended
    // Relays whose connections begin with a header naming the real client; from any other
    // address no header is ever read.
    std::vector<AddressRange> trusted_relays;
};

// Everything runs on the thread that calls run(), SLP answers included. A slow client only delays itself: sockets are
// non-blocking and each client has at most one unacknowledged update queued.
class AgentServer {
public:
    // Checks the password and listens, then starts the screens' programs. Throws
    // std::runtime_error with a message for the operator when any of it fails; a failure before
    // the programs starts none of them.
    explicit AgentServer(AgentConfig config);
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The SLP socket's port; 0 when SLP is off.
    std::uint16_t slp_port() const { return slp_port_; }
    // The interfaces on which the agent answers the SLP multicast group; empty when it does not.
    std::vector<std::string> slp_group_interfaces() const;

    // Serves until stop(). On return every client is disconnected; the programs end with the
    // server object.
    void run();
    // Any thread, and async-signal-safe: SIGTERM's handler calls it.
    void stop();

private:
    struct Client;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::uint16_t slp_port_ = 0;
};

}  // namespace varnel::agent
