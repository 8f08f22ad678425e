// The agent's protocol state machine for one client.
#include "agent/server/client_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>

#include "protocol/login_digest.h"
#include "protocol/screen_decoder.h"
#include "protocol/screen_encoder.h"
#include "protocol/tls_offer.h"

namespace varnel::agent {

namespace {

using namespace protocol;

// Keeps the output buffer from growing once its front has gone out.
constexpr std::size_t COMPACT_THRESHOLD = 64 * 1024;  // bytes

}  // namespace

ClientSession::ClientSession(std::string_view password, Challenge challenge,
                             ServerIdentity identity, ScreenDirectory& screens, std::size_t output_limit,
                             TlsOffer tls_offer)
    : challenge_(challenge), identity_(std::move(identity)), screens_(screens), tls_offer_(tls_offer),
      output_limit_(output_limit) {
    expect_response(password);
}

void ClientSession::expect_response(std::string_view password) {
    digest_available_ = false;
    if (auto digest = login_digest(password, challenge_)) {
        expected_response_ = *digest;
        digest_available_ = true;
    }
}

void ClientSession::tls_established(std::string_view password, Challenge challenge) {
    if (phase_ != Phase::starting_tls) return;
    inside_tls_ = true;
    challenge_ = challenge;
    expect_response(password);
    framer_ = MessageFramer();
    phase_ = Phase::greeting;
}

void ClientSession::send_greeting() {
    if (phase_ != Phase::greeting) return;
    const bool offer = tls_offer_ != TlsOffer::none && !inside_tls_;
    queue_packet(build_auth_challenge(challenge_, offer));
    queue_packet(build_server_info(identity_.name, identity_.description));
    phase_ = Phase::awaiting_response;
}

std::size_t ClientSession::receive(std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && !output_full()) {
        auto space = framer_.next_space();
        const std::size_t count = std::min(space.size(), bytes.size() - taken);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), count, space.begin());
        taken += count;
        if (!framer_.commit(count)) continue;
        const Message message = framer_.take_message();
        if (phase_ != Phase::closing && phase_ != Phase::rejecting) handle(message);
        if (phase_ == Phase::starting_tls) break;
    }
    return taken;
}

void ClientSession::send_rejection() {
    queue_packet(build_auth_rejected());
    phase_ = Phase::closing;
}

void ClientSession::handle(const Message& message) {
    if (phase_ == Phase::logged_in) {
        handle_session(message);
    } else {
        handle_login(message);
    }
}

// Anything but a well-formed response, including a message sent before the challenge, counts
// as a failed login: the throttle then applies to it as to a wrong password.
void ClientSession::handle_login(const Message& message) {
    const bool tls_on_offer = tls_offer_ != TlsOffer::none && !inside_tls_;
    if (phase_ == Phase::awaiting_response && message.type == TLS_START && tls_on_offer) {
        phase_ = Phase::starting_tls;
        return;
    }
    // Refused without a verdict: a guess made in the clear learns nothing.
    if (tls_offer_ == TlsOffer::required && !inside_tls_) {
        refused_plain_ = true;
        phase_ = Phase::closing;
        return;
    }
    const bool well_formed = phase_ == Phase::awaiting_response && message.type == AUTH_RESPONSE &&
                             message.payload.size() == DIGEST_SIZE && digest_available_;
    const bool matches = well_formed && CRYPTO_memcmp(message.payload.data(), expected_response_.data(),
                                                      DIGEST_SIZE) == 0;
    if (!matches) {
        phase_ = Phase::rejecting;
        return;
    }
    phase_ = Phase::logged_in;
    queue_packet(build_auth_accepted());
    send_screen_list();
}

void ClientSession::handle_session(const Message& message) {
    switch (message.type) {
    case SCREEN_START: start_screen(message.parameter); break;
    case SCREEN_STOP: stop_screen(message.parameter); break;
    case SCREEN_ACTIVATE: activate(message.parameter); break;
    case KEY: send_key(message); break;
    case SCREEN_ACK: acknowledge(message); break;
    default: break;  // a second response, a relay request: nothing to do
    }
}

// A start also ends any wait for an acknowledgement: the client drops updates for a screen it
// no longer shows, so that acknowledgement may never come.
void ClientSession::start_screen(std::uint32_t id) {
    if (!screens_.state_of(id)) {
        watched_ = 0;
        return;
    }
    watched_ = id;
    full_image_due_ = true;
    awaiting_ack_ = false;
}

void ClientSession::stop_screen(std::uint32_t id) {
    if (id != watched_) return;
    watched_ = 0;
    awaiting_ack_ = false;
}

void ClientSession::acknowledge(const Message& message) {
    const std::optional<std::uint32_t> sequence = parse_screen_ack(message.payload);
    if (!sequence || message.parameter != watched_ || *sequence != sequence_) return;
    awaiting_ack_ = false;
}

// Only the client that asked is moved: a new list moves every client that gets it to the
// active screen, and the others are watching screens of their own choosing.
void ClientSession::activate(std::uint32_t id) {
    if (screens_.activate(id)) send_screen_list();
}

void ClientSession::send_key(const Message& message) {
    const std::optional<std::uint16_t> code = parse_key(message.payload);
    if (!code || !screens_.state_of(message.parameter)) return;
    screens_.send_input(message.parameter, *code);
}

void ClientSession::send_screen_list() {
    if (phase_ != Phase::logged_in) return;
    queue_packet(build_screen_list(screens_.active_id(), screens_.listing()));
}

void ClientSession::screen_ended(std::uint32_t id) {
    if (phase_ != Phase::logged_in || id != watched_) return;
    queue_packet(build_screen_released(id));
    watched_ = 0;
    awaiting_ack_ = false;
}

void ClientSession::pump_updates() {
    if (phase_ != Phase::logged_in || watched_ == 0 || awaiting_ack_) return;
    const ScreenState* state = screens_.state_of(watched_);
    if (!state) return;
    if (full_image_due_) {
        send_update(*state, true);
    } else if (state->version != client_version_) {
        send_update(*state, false);
    }
}

// The delta is taken against what the client holds, so every change since the last update is
// merged into this one.
void ClientSession::send_update(const ScreenState& state, bool full_image) {
    protocol::ScreenImage cells = state.picture.image;
    if (!full_image) {
        protocol::xor_into(cells, client_picture_.image);
    }
    const std::vector<std::uint8_t> coded = encode_screen_cells(cells);
    const ScreenUpdateFields fields{++sequence_, state.picture.cursor_column, state.picture.cursor_row, coded};
    queue_packet(build_screen_update(full_image ? UpdateKind::full_image : UpdateKind::delta, watched_, fields));
    client_picture_ = state.picture;
    client_version_ = state.version;
    full_image_due_ = false;
    awaiting_ack_ = true;
}

void ClientSession::queue_packet(std::span<const std::uint8_t> packet) {
    output_.insert(output_.end(), packet.begin(), packet.end());
}

std::span<const std::uint8_t> ClientSession::pending_output() const {
    return std::span(output_).subspan(output_sent_);
}

void ClientSession::consume_output(std::size_t count) {
    output_sent_ = std::min(output_sent_ + count, output_.size());
    if (output_sent_ == output_.size()) {
        output_.clear();
        output_sent_ = 0;
    } else if (output_sent_ >= COMPACT_THRESHOLD) {
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(output_sent_));
        output_sent_ = 0;
    }
}

}  // namespace varnel::agent
