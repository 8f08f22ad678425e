// The client's hop of a relayed connection: its first bytes judged, its connect request read in
// the clear or inside TLS with the relay's own key, and the pipe that keeps that TLS.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/relay/proxy_header.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "platform/wait.h"
#include "protocol/wire.h"

namespace varnel::agent {

enum class RelayTls {
    off,       // the original exchange only
    on,        // a client may ask for TLS before it names its target
    required,  // a client that names its target in the clear is refused
};

// What the relay does with a header the client sent after PROXY_READY.
struct FirstHeader {
    enum class Step { connect, start_tls, refuse } step = Step::refuse;
    std::size_t payload_length = 0;  // of the connect request
    const char* why = nullptr;       // for the log, when refused
};

// The header alone decides: a connect request of a sane length, or TLS_START where TLS is on and
// not yet started. Anything else, a TLS record sent without asking first included, is refused.
FirstHeader judge_first_header(std::span<const std::uint8_t, protocol::HEADER_SIZE> header, RelayTls mode,
                               bool inside_tls);

// Reads the client's first bytes by a deadline, and the stop event ends every wait.
class ClientHop {
public:
    using Clock = std::chrono::steady_clock;
    ClientHop(platform::Socket& client, platform::Waitable& stop, Clock::time_point deadline)
        : client_(client), stop_(stop), deadline_(deadline) {}

    // The connect request, with TLS started first when the client asks and `identity` is given.
    // None with `why` set, or empty when the client left before it was greeted.
    std::optional<protocol::ProxyConnectRequest> read_request(const platform::TlsServerIdentity* identity,
                                                              bool tls_required, std::string& why);

    // The TLS the client started, when it did; then `early` holds plaintext it sent after its
    // request, which belongs to the target.
    std::unique_ptr<platform::TlsEngine>& tls() { return tls_; }
    std::vector<std::uint8_t>& early() { return plaintext_; }

    // Tells a client that asked why its target was refused, inside its TLS when it started one,
    // waiting at most `wait`; then closes that TLS. Best effort: the connection ends either way.
    void tell_refusal(const std::string& reason, Clock::duration wait);

private:
    bool read_exact(std::span<std::uint8_t> out, std::string& why);
    bool handshake(const platform::TlsServerIdentity& identity, std::string& why);
    bool flush(std::string& why);
    bool receive_some(std::vector<std::uint8_t>& into, std::string& why);

    platform::Socket& client_;
    platform::Waitable& stop_;
    Clock::time_point deadline_;
    std::unique_ptr<platform::TlsEngine> tls_;
    std::vector<std::uint8_t> plaintext_;  // decrypted, not yet taken
};

// Forwards both ways between a client inside TLS and a target in the clear, until both
// directions are done or either side fails; like the plain pipe, an end is passed on as a
// half-close (the client's as TLS's closing alert). Logs a TLS failure under `name`. The
// client's plaintext passes `guard` first; a PROXY header there ends both sides.
void forward_through_tls(platform::Socket& client, platform::Socket& server, platform::TlsEngine& tls,
                         std::vector<std::uint8_t> early, platform::Waitable& stop, const std::string& name,
                         ClientHeaderGuard& guard);

}  // namespace varnel::agent
