// Settling a login's transport: the TLS offer taken, the server's key judged, or the clear
// allowed only for servers that never showed a key.
#include "protocol/tls_upgrade.h"

#include <algorithm>
#include <span>

#include "platform/error_slot.h"
#include "platform/tls.h"
#include "protocol/connection.h"
#include "protocol/known_servers.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/tls_offer.h"

namespace varnel::protocol {

namespace {

TlsPolicy policy_now;            // main thread
TransportState transport_now;    // main thread

// Short texts for the error slot; the pop-up that asked or told says the rest.
constexpr const char* NO_LONGER_PRIVATE = "Server no longer offers TLS: connection refused";
constexpr const char* KEY_CHANGED = "Server key changed: connection refused";
constexpr const char* KEY_NOT_TRUSTED = "Server key not trusted";

bool known_to_be_private(const TlsPolicy& policy) {
    if (policy.require_tls || !policy.expected_fingerprint.empty()) return true;
    if (policy.known_servers_file.empty() || policy.endpoint.empty()) return false;
    return is_known_server(load_known_servers(policy.known_servers_file), policy.endpoint);
}

// The key is trusted by the CA, by the session before, by the known-servers file, or by the
// user now. False with the error slot written.
bool key_trusted(const TlsPolicy& policy, const std::string& fingerprint) {
    if (!policy.ca_file.empty()) return true;  // the handshake checked the chain and the name
    if (!policy.expected_fingerprint.empty()) {
        if (fingerprint == policy.expected_fingerprint) return true;
        platform::set_error(KEY_CHANGED);
        return false;
    }
    const KnownServers known = load_known_servers(policy.known_servers_file);
    const KeyCheck check = check_server_key(known, policy.endpoint, fingerprint);
    KeyQuestion question{KeyQuestion::Kind::unknown, policy.endpoint, fingerprint, policy.known_servers_file, check.line};
    switch (check.verdict) {
    case KeyVerdict::trusted: return true;
    case KeyVerdict::changed:
        question.kind = KeyQuestion::Kind::changed;
        if (policy.ask) policy.ask(question);
        platform::set_error(KEY_CHANGED);
        return false;
    case KeyVerdict::unknown: break;
    }
    if (!policy.ask || !policy.ask(question)) {
        platform::set_error(KEY_NOT_TRUSTED);
        return false;
    }
    std::string error;
    // Not remembered is not fatal: this session is still private, and the user is told.
    if (!remember_server_key(policy.known_servers_file, policy.endpoint, fingerprint, error)) {
        platform::set_error(error);
    }
    return true;
}

}  // namespace

TlsPolicy server_tls_policy(const std::string& server_text, std::uint16_t port, const std::string& ca_file) {
    const EndpointText target = split_endpoint(server_text);
    const std::uint16_t server_port = target.port != 0 ? target.port : port != 0 ? port : DEFAULT_SERVER_PORT;
    TlsPolicy policy;
    policy.take_offer = platform::tls_available();
    policy.endpoint = known_server_endpoint(target.host, server_port);
    policy.host_name = target.host;
    policy.ca_file = ca_file;
    policy.known_servers_file = known_servers_path();
    return policy;
}

void set_tls_policy(TlsPolicy policy) {
    policy_now = std::move(policy);
    transport_now = {};
}

const TlsPolicy& tls_policy() { return policy_now; }

const TransportState& session_transport() { return transport_now; }

TransportStep settle_transport(const Message& challenge) {
    const TlsPolicy& policy = policy_now;
    transport_now = {};
    if (!challenge_offers_tls(challenge.payload) || !policy.take_offer) {
        if (known_to_be_private(policy)) {
            platform::set_error(policy.take_offer ? NO_LONGER_PRIVATE : "TLS is not available in this build");
            return TransportStep::refused;
        }
        return TransportStep::plain;
    }

    Session* session = current_session();
    std::shared_ptr<platform::Stream> plain = session_stream();
    if (session == nullptr || plain == nullptr) return TransportStep::refused;
    if (plain->send_all(build_tls_start(), send_timeout_ms()) != 0) {
        platform::set_error("TLS handshake failed: the connection broke");
        return TransportStep::refused;
    }
    platform::TlsHandshakeResult result =
        platform::start_tls_client(plain->socket(), {policy.ca_file, policy.host_name}, reply_timeout_ms());
    if (!result.stream) {
        platform::set_error(result.error);
        return TransportStep::refused;
    }
    if (!key_trusted(policy, result.peer_fingerprint)) return TransportStep::refused;
    transport_now = {true, result.peer_fingerprint, result.protocol_version};
    session_replace_stream(std::move(result.stream));
    session->tls_decided.set();  // the receiver goes on, reading the private stream
    return TransportStep::restarted;
}

namespace {

// Why a greeting in the clear does not look like the server's own, or empty.
std::string plain_greeting_change(const TlsPolicy::PlainGreeting& before, const TlsPolicy::PlainGreeting& now) {
    const auto challenge = std::span(now.challenge).first(std::min(now.challenge.size(), CHALLENGE_SIZE));
    // A server that knows the password has no reason to send either; a stand-in that does not
    // would, to replay or to fish for an answer it can look up.
    if (std::ranges::all_of(challenge, [](std::uint8_t byte) { return byte == 0; })) return "a challenge of zeros";
    if (std::ranges::equal(challenge, std::span(before.challenge).first(std::min(before.challenge.size(), CHALLENGE_SIZE)))) {
        return "the challenge of the last login";
    }
    if (now.server_name != before.server_name) return "another server name";
    if (now.server_extra != before.server_extra) return "another server description";
    return {};
}

}  // namespace

bool accept_greeting(const Message& challenge, const std::optional<std::string>& server_name,
                     const std::optional<std::string>& server_extra) {
    TlsPolicy::PlainGreeting now{server_name, server_extra, challenge.payload};
    now.challenge.resize(std::min(now.challenge.size(), CHALLENGE_SIZE));
    const TlsPolicy& policy = policy_now;
    if (!transport_now.is_private && policy.previous_plain) {
        const std::string why = plain_greeting_change(*policy.previous_plain, now);
        if (!why.empty() && !(policy.confirm_plain_server && policy.confirm_plain_server(why))) {
            platform::set_error(SERVER_CHANGED);
            return false;
        }
    }
    transport_now.greeting = std::move(now);
    return true;
}

}  // namespace varnel::protocol
