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
constexpr const char* NOT_AS_ANNOUNCED = "Server announced TLS but did not offer it";
constexpr const char* RELAY_NO_LONGER_PRIVATE = "Relay no longer offers TLS: connection refused";
constexpr const char* RELAY_KEY_CHANGED = "Relay key changed: connection refused";
constexpr const char* RELAY_KEY_NOT_TRUSTED = "Relay key not trusted";
constexpr const char* TLS_REQUIRED = "TLS is required; the server offers none: connection refused";

// One TLS end as the policy knows it: the server, or the relay in front of it.
struct TlsPeer {
    bool relay;
    const std::string& endpoint;
    const std::string& host_name;
    const std::string& expected_fingerprint;
    bool require_tls;
};

TlsPeer server_peer(const TlsPolicy& policy) {
    return {false, policy.endpoint, policy.host_name, policy.expected_fingerprint, policy.require_tls};
}

TlsPeer relay_peer(const TlsPolicy& policy) {
    const TlsPolicy::RelayHop& relay = policy.relay;
    return {true, relay.endpoint, relay.host_name, relay.expected_fingerprint, relay.require_tls};
}

// Where the peer was reached: its name as typed and the address connected to. Behind a relay
// the client never learns the target's address, so a server there goes by its name alone.
ServerPlace place_of(const TlsPolicy& policy, const TlsPeer& peer) {
    const Session* session = current_session();
    const bool reached_directly = peer.relay || policy.relay.endpoint.empty();
    if (session == nullptr || !reached_directly) return {peer.endpoint, {}};
    return {peer.endpoint, platform::format_ip_address(session->connected_address.unmapped())};
}

// The file as the policy reads it: its unreadable lines told to whoever listens.
KnownServers load_and_report(const TlsPolicy& policy) {
    KnownServers known = load_known_servers(policy.known_servers_file);
    if (policy.report_file_problem) {
        for (const std::string& problem : known.problems) policy.report_file_problem(problem);
    }
    return known;
}

// The known-servers file could not be trusted or written: the login ends, in words.
void known_servers_failed(const std::string& why) {
    platform::set_error(why);
    transport_now.known_servers_failed = true;
}

// Whether the peer showed a key before; false with the error slot written when the file that
// would say so cannot be trusted.
bool known_to_be_private(const TlsPolicy& policy, const TlsPeer& peer, bool& file_refused) {
    file_refused = false;
    if (peer.require_tls || !peer.expected_fingerprint.empty()) return true;
    if (policy.known_servers_file.empty() || peer.endpoint.empty()) return false;
    const KnownServers known = load_and_report(policy);
    const PlainCheck check = check_plain_server(known, place_of(policy, peer));
    if (check.verdict == PlainVerdict::file_refused) {
        file_refused = true;
        known_servers_failed(known.refusal);
        return false;
    }
    return check.verdict == PlainVerdict::key_on_record;
}

// The key is trusted by the CA, by the session before, by the known-servers file, or by the
// user now. False with the error slot written.
bool key_trusted(const TlsPolicy& policy, const TlsPeer& peer, const std::string& fingerprint) {
    if (!policy.ca_file.empty()) return true;  // the handshake checked the chain and the name
    const char* const changed_text = peer.relay ? RELAY_KEY_CHANGED : KEY_CHANGED;
    if (!peer.expected_fingerprint.empty()) {
        if (fingerprint == peer.expected_fingerprint) return true;
        platform::set_error(changed_text);
        return false;
    }
    const KnownServers known = load_and_report(policy);
    const ServerPlace place = place_of(policy, peer);
    const KeyCheck check = check_server_key(known, place, fingerprint);
    KeyQuestion question{KeyQuestion::Kind::unknown, peer.endpoint, fingerprint, policy.known_servers_file,
                         check.line, peer.relay};
    std::string error;
    switch (check.verdict) {
    case KeyVerdict::trusted:
        // A new name for a remembered address, or a new address for a remembered name: the key
        // is the one on record, and the new pair is recorded beside it.
        if (check.record_missing && !remember_server_key(policy.known_servers_file, place, fingerprint, error)) {
            known_servers_failed("Key not remembered: " + error);
            return false;
        }
        return true;
    case KeyVerdict::file_refused: known_servers_failed(known.refusal); return false;
    case KeyVerdict::changed:
        question.kind = KeyQuestion::Kind::changed;
        if (policy.ask) policy.ask(question);
        platform::set_error(changed_text);
        return false;
    case KeyVerdict::unknown: break;
    }
    if (!policy.ask || !policy.ask(question)) {
        platform::set_error(peer.relay ? RELAY_KEY_NOT_TRUSTED : KEY_NOT_TRUSTED);
        return false;
    }
    // A key the user trusted but that is not on record would be asked about again, or let a
    // stripped offer pass next time: the login ends, loudly.
    if (!remember_server_key(policy.known_servers_file, place, fingerprint, error)) {
        known_servers_failed("Key not remembered: " + error);
        return false;
    }
    return true;
}

// Whether the clear is allowed for a peer that made no offer (or whose offer this build cannot
// take): refused with the error slot written when it showed a key before.
TransportStep settle_without_offer(const TlsPolicy& policy, const TlsPeer& peer) {
    bool file_refused = false;
    const bool known = known_to_be_private(policy, peer, file_refused);
    if (file_refused) return TransportStep::refused;
    const bool announced = !peer.relay && policy.tls_announced && policy.take_offer;
    if (!known && !announced) return TransportStep::plain;
    if (!policy.take_offer) {
        platform::set_error("TLS is not available in this build");
    } else if (known) {
        platform::set_error(peer.relay ? RELAY_NO_LONGER_PRIVATE : NO_LONGER_PRIVATE);
    } else {
        platform::set_error(NOT_AS_ANNOUNCED);
    }
    return TransportStep::refused;
}

// A server that made no offer, and showed no key before: the clear only as the policy allows,
// decided here, before the login answer exists. On refusal the error slot says why.
TransportStep settle_clear(const TlsPolicy& policy) {
    switch (policy.clear) {
    case TlsPolicy::Clear::allowed: return TransportStep::plain;
    case TlsPolicy::Clear::refused: platform::set_error(TLS_REQUIRED); return TransportStep::refused;
    case TlsPolicy::Clear::by_consent: break;
    }
    const bool relay = !policy.relay.endpoint.empty();
    const ServerPlace place = place_of(policy, server_peer(policy));
    const KnownServers known = load_known_servers(policy.known_servers_file);
    const PlainCheck check = check_plain_server(known, place);
    switch (check.verdict) {
    case PlainVerdict::file_refused: known_servers_failed(known.refusal); return TransportStep::refused;
    // The address showed a key under another name: the same server, its offer cut on the way.
    case PlainVerdict::key_on_record: platform::set_error(NO_LONGER_PRIVATE); return TransportStep::refused;
    case PlainVerdict::plain: transport_now.plain_unannounced = true; return TransportStep::plain;
    case PlainVerdict::unknown: break;
    }
    if (policy.allow_plain) {
        transport_now.plain_unannounced = true;
        return TransportStep::plain;
    }
    const PlainQuestion question{place.endpoint, place.address, relay, check.recorded_address};
    const PlainAnswer answer = policy.ask_plain ? policy.ask_plain(question) : PlainAnswer::refuse;
    if (answer == PlainAnswer::refuse) {
        platform::set_error(NOT_PRIVATE_REFUSED);
        return TransportStep::refused;
    }
    std::string error;
    // A choice the user made but that is not on record would be asked about again: the login
    // ends, loudly, as for a key.
    if (answer == PlainAnswer::remember && !remember_plain_server(policy.known_servers_file, place, error)) {
        known_servers_failed("Not remembered: " + error);
        return TransportStep::refused;
    }
    return TransportStep::plain;
}

// Answers the offer with TLS_START, runs the handshake over the session's stream and judges the
// key. The private stream then takes the session's place, and the receiver, stopped at the
// offer, goes on reading it. On failure the error slot says why.
bool start_private_stream(const TlsPolicy& policy, const TlsPeer& peer, platform::TlsHandshakeResult& result) {
    Session* session = current_session();
    std::shared_ptr<platform::Stream> carrier = session_stream();
    if (session == nullptr || carrier == nullptr) return false;
    if (carrier->send_all(build_tls_start(), send_timeout_ms()) != 0) {
        platform::set_error("TLS handshake failed: the connection broke");
        return false;
    }
    result = platform::start_tls_client(carrier, {policy.ca_file, peer.host_name}, reply_timeout_ms());
    if (!result.stream) {
        platform::set_error(result.error);
        return false;
    }
    if (!key_trusted(policy, peer, result.peer_fingerprint)) return false;
    session_replace_stream(std::move(result.stream));
    session->tls_decided.set();
    return true;
}

}  // namespace

TlsPolicy server_tls_policy(const std::string& server_text, std::uint16_t port, bool relay_over_spx,
                            const std::string& ca_file) {
    const EndpointText target = split_endpoint(server_text);
    TlsPolicy policy;
    policy.take_offer = platform::tls_available();
    policy.endpoint = known_server_endpoint(target.host, server_port(target, port, relay_over_spx));
    policy.host_name = target.host;
    policy.ca_file = ca_file;
    policy.known_servers_file = known_servers_path();
    // The certificate is what the user goes by: a server without one is never taken in the clear.
    policy.clear = ca_file.empty() ? TlsPolicy::Clear::by_consent : TlsPolicy::Clear::refused;
    return policy;
}

void add_relay_to_policy(TlsPolicy& policy, const std::string& relay_text) {
    if (relay_text.empty()) return;
    const EndpointText relay = split_endpoint(relay_text);
    policy.relay.endpoint = known_server_endpoint(relay.host, relay_port(relay));
    policy.relay.host_name = relay.host;
}

void set_tls_policy(TlsPolicy policy) {
    policy_now = std::move(policy);
    transport_now = {};
}

const TlsPolicy& tls_policy() { return policy_now; }

const TransportState& session_transport() { return transport_now; }

TransportStep settle_relay_transport(const Message& ready) {
    const TlsPolicy& policy = policy_now;
    const TlsPeer relay = relay_peer(policy);
    if (!relay_offers_tls(ready.payload) || !policy.take_offer) return settle_without_offer(policy, relay);
    platform::TlsHandshakeResult result;
    if (!start_private_stream(policy, relay, result)) return TransportStep::refused;
    transport_now.relay_private = true;
    transport_now.relay_fingerprint = result.peer_fingerprint;
    return TransportStep::restarted;
}

TransportStep settle_transport(const Message& challenge) {
    const TlsPolicy& policy = policy_now;
    // What the relay hop settled stays; the server's part is settled now.
    transport_now = {.relay_private = transport_now.relay_private, .relay_fingerprint = transport_now.relay_fingerprint};
    const TlsPeer server = server_peer(policy);
    if (!challenge_offers_tls(challenge.payload) || !policy.take_offer) {
        const TransportStep step = settle_without_offer(policy, server);
        return step == TransportStep::plain ? settle_clear(policy) : step;
    }
    platform::TlsHandshakeResult result;
    if (!start_private_stream(policy, server, result)) return TransportStep::refused;
    transport_now.is_private = true;
    transport_now.fingerprint = result.peer_fingerprint;
    transport_now.protocol_version = result.protocol_version;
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
