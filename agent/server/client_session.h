// One client's side of the protocol as the agent plays it: login, screen list, paced screen
// updates, keys. Pure: bytes in, bytes out, no socket, so tests and the fuzzer drive it directly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server/screen_directory.h"
#include "protocol/message_framer.h"
#include "protocol/wire.h"

namespace varnel::agent {

struct ServerIdentity {
    std::string name;
    std::string description;
};

using Challenge = std::array<std::uint8_t, protocol::CHALLENGE_SIZE>;

// What the agent says about TLS in its greeting, and whether it takes a login without it.
enum class TlsOffer {
    none,      // the original protocol, no offer
    offered,   // offered; a client that does not take it logs in as before
    required,  // offered, and a login outside TLS is refused without a verdict
};

class ClientSession {
public:
    enum class Phase {
        greeting,           // waiting to send the challenge
        awaiting_response,  // challenge sent
        starting_tls,       // the client asked for TLS: what follows on the wire is its handshake
        rejecting,          // the response was wrong; the rejection waits for the agent's delay
        logged_in,
        closing,            // nothing more is read; close once the output has gone
    };

    // Past this much unsent output the session takes no more requests (see receive).
    static constexpr std::size_t DEFAULT_OUTPUT_LIMIT = 1024 * 1024;  // bytes

    // Only the digest expected from the client is kept, never the password.
    ClientSession(std::string_view password, Challenge challenge, ServerIdentity identity,
                  ScreenDirectory& screens, std::size_t output_limit = DEFAULT_OUTPUT_LIMIT,
                  TlsOffer tls_offer = TlsOffer::none);

    // The TLS handshake that followed TLS_START is done: the login starts again, inside TLS,
    // with a fresh challenge (the one sent in the clear proves nothing about this connection).
    void tls_established(std::string_view password, Challenge challenge);
    bool inside_tls() const { return inside_tls_; }
    // A client that answered the challenge outside TLS where TLS is required.
    bool refused_plain() const { return refused_plain_; }

    // Before the greeting: what is offered once the client's real address is known.
    void set_tls_offer(TlsOffer offer) { tls_offer_ = offer; }
    // AUTH_CHALLENGE and SERVER_INFO.
    void send_greeting();
    // Feeds bytes as they arrive; every complete message is acted on at once. A hostile stream
    // can only end the session, never more. Stops right after TLS_START: the rest is TLS. Stops once the unsent output passes the limit, since
    // a request can cost far more output than its own size (a screen list for each
    // SCREEN_ACTIVATE): returns how many bytes it took; the caller offers the rest again once
    // output_full() is false.
    std::size_t receive(std::span<const std::uint8_t> bytes);
    bool output_full() const { return pending_output().size() > output_limit_; }
    // AUTH_REJECTED, then closing.
    void send_rejection();

    // The set of screens or the active one changed: the client gets the new list.
    void send_screen_list();
    // The screen's program ended; a client that watched it is told before the new list.
    void screen_ended(std::uint32_t id);
    // Sends the next screen update when one is due and the last one has been acknowledged.
    void pump_updates();

    Phase phase() const { return phase_; }
    std::uint32_t watched_screen() const { return watched_; }

    // Bytes waiting for the socket. The caller removes what it sent with consume_output.
    std::span<const std::uint8_t> pending_output() const;
    void consume_output(std::size_t count);

private:
    void handle(const protocol::Message& message);
    void handle_login(const protocol::Message& message);
    void handle_session(const protocol::Message& message);
    void start_screen(std::uint32_t id);
    void stop_screen(std::uint32_t id);
    void acknowledge(const protocol::Message& message);
    void activate(std::uint32_t id);
    void send_key(const protocol::Message& message);
    void send_update(const ScreenState& state, bool full_image);
    void queue_packet(std::span<const std::uint8_t> packet);

    void expect_response(std::string_view password);

    protocol::Digest expected_response_{};
    bool digest_available_ = false;
    Challenge challenge_;
    ServerIdentity identity_;
    ScreenDirectory& screens_;
    protocol::MessageFramer framer_;
    Phase phase_ = Phase::greeting;
    TlsOffer tls_offer_;
    bool inside_tls_ = false;
    bool refused_plain_ = false;

    std::uint32_t watched_ = 0;  // 0: none
    bool full_image_due_ = false;
    bool awaiting_ack_ = false;
    std::uint32_t sequence_ = 0;       // of the last update sent
    ScreenPicture client_picture_{};   // what the client holds after the last update
    std::uint64_t client_version_ = 0;

    std::vector<std::uint8_t> output_;
    std::size_t output_sent_ = 0;
    std::size_t output_limit_;
};

}  // namespace varnel::agent
