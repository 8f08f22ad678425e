// Whether a login goes on in the clear or inside TLS, and whose key is trusted: decided once the
// server's greeting is in, before anything that answers it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"

namespace varnel::protocol {

// What the user is asked, or told, about a server's key.
struct KeyQuestion {
    enum class Kind { unknown, changed } kind = Kind::unknown;
    std::string endpoint;     // "host:port"
    std::string fingerprint;  // the key the server showed
    std::string file;         // the known-servers file
    int line = 0;             // of the remembered key, for a changed one
    bool relay = false;       // the key is a relay's, which is the TLS end in front of the server
};

// What the user is asked about a server that makes no TLS offer, before the login answer goes
// out in the clear.
struct PlainQuestion {
    std::string endpoint;  // "host:port", as the user named the server
    std::string address;   // the address the name resolved to; empty behind a relay
    bool relay = false;    // reached through a relay
    // The name is on record as plain at this other address: the server moved, or someone
    // answers in its place.
    std::string recorded_address;
};

enum class PlainAnswer {
    refuse,    // nothing is sent: the login ends
    once,      // the clear for this session (and its reconnects) only
    remember,  // the clear, and a plain line in the known-servers file so nobody asks again
};

struct TlsPolicy {
    bool take_offer = false;  // false: this build speaks the original protocol only
    std::string endpoint;     // the server's "host:port": its key's name in the known-servers file
    std::string host_name;    // checked against the certificate with a CA file
    std::string ca_file;      // verify the certificate against this CA instead of remembered keys
    std::string known_servers_file;
    // The key this server showed before (a reconnect): any other is refused without asking.
    std::string expected_fingerprint;
    // The session before was private: a greeting without the offer is refused.
    bool require_tls = false;
    // The server said in its discovery answer that it offers TLS: a greeting without the offer
    // is not its own, or the offer was cut on the way, and is refused.
    bool tls_announced = false;
    // A server that makes no offer would get the login answer in the clear: how that is judged.
    enum class Clear {
        allowed,     // the original protocol's way, for a policy that takes no offer at all
        by_consent,  // a server on record as plain, one the caller allows, or one the user allows now
        refused,     // never (the user insists on TLS, or checks certificates against a CA)
    } clear = Clear::allowed;
    // The user's standing choice (script mode's --allow-plain, a saved server's AllowPlain yes):
    // the clear is taken without asking.
    bool allow_plain = false;
    // Asks whether to go on in the clear, before anything is sent. Unset: refused, with the
    // reason in the error slot.
    std::function<PlainAnswer(const PlainQuestion&)> ask_plain;
    // Asks about an unknown key (true trusts and remembers it) and tells about a changed one
    // (the answer is not asked for). Unset: unknown keys are refused.
    std::function<bool(const KeyQuestion&)> ask;
    // Told each known-servers line that cannot be read ("FILE line N: why"); the line is
    // skipped, and kept in the file. Unset: not told.
    std::function<void(const std::string&)> report_file_problem;

    // A reconnect to a server in the clear has no key to go by: its greeting must match the
    // one before, or the user is asked for the password again before any answer is sent.
    struct PlainGreeting {
        std::optional<std::string> server_name;
        std::optional<std::string> server_extra;
        std::vector<std::uint8_t> challenge;
    };
    std::optional<PlainGreeting> previous_plain;
    // Shown why the server looks changed; true when the user typed the password again.
    std::function<bool(const std::string& why)> confirm_plain_server;

    // A relay that offers TLS is taken up on it before the target is named, and its key is
    // judged like a server's, under the relay's own host and port. Empty endpoint: no relay.
    struct RelayHop {
        std::string endpoint;
        std::string host_name;
        std::string expected_fingerprint;  // a reconnect: the relay's key seen before
        bool require_tls = false;          // a reconnect: the hop was private before
    } relay;
};

// The policy for a first login to the server that `server_text` names, at the port server_port()
// gives for `port` and `relay_over_spx`. The offer is taken where this build has TLS, and the key
// is named by the server's host and port, never a relay's: a relay only forwards the ciphertext.
TlsPolicy server_tls_policy(const std::string& server_text, std::uint16_t port, bool relay_over_spx,
                            const std::string& ca_file);
// Adds the relay that `relay_text` names, at its own port or the default, to `policy`.
void add_relay_to_policy(TlsPolicy& policy, const std::string& relay_text);

// The policy for the next login; the connection driver sets it. Main thread.
void set_tls_policy(TlsPolicy policy);
const TlsPolicy& tls_policy();

// What the session learned about its transport, for the title and a reconnect.
struct TransportState {
    bool is_private = false;
    std::string fingerprint;       // the server's key, when private
    std::string protocol_version;  // "TLS 1.3", when private
    TlsPolicy::PlainGreeting greeting;  // what the login answered, for a reconnect in the clear
    // The clear was taken without a question (a plain line on record, or the user's standing
    // choice): nobody has said on screen yet that this session is not private.
    bool plain_unannounced = false;
    // The hop to a relay that is a TLS end: private as far as the relay even when the server
    // speaks in the clear behind it.
    bool relay_private = false;
    std::string relay_fingerprint;
    // The known-servers file was refused (others may change it, a link, too big) or a key could
    // not be written to it: the login was refused for the file's sake, not the server's.
    bool known_servers_failed = false;
};
const TransportState& session_transport();

enum class TransportStep {
    plain,      // go on in the clear
    restarted,  // inside TLS now: the login starts again with the server's new greeting
    refused,    // end the login; the error slot says why (or a pop-up did)
};

// The text the error slot gets when the user, or the policy, refuses a server in the clear.
inline constexpr const char* NOT_PRIVATE_REFUSED = "Server does not offer a private session: connection refused";

// Called by the login with the greeting's challenge: takes the offer (TLS_START, handshake, key
// check) or checks that the clear is allowed for this server.
TransportStep settle_transport(const Message& challenge);

// Called by the relay exchange with PROXY_READY, in the same way: `restarted` means that the
// request for the target goes inside the relay's TLS.
TransportStep settle_relay_transport(const Message& ready);

// The text the error slot gets when a reconnect meets a changed server in the clear and the
// user does not confirm it; the reconnect then gives up.
inline constexpr const char* SERVER_CHANGED = "Server changed since the last login";

// Called by the login with the greeting it is about to answer. Keeps it for the next reconnect,
// and on a reconnect in the clear checks it against the one before: false (the login ends) when
// it differs and the user does not type the password again.
bool accept_greeting(const Message& challenge, const std::optional<std::string>& server_name,
                     const std::optional<std::string>& server_extra);

}  // namespace varnel::protocol
