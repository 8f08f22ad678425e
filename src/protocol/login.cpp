// The login: challenge, server texts, MD5 response, verdict, then the first screen list.
#include "protocol/login.h"

#include "platform/check.h"
#include "platform/error_slot.h"
#include "protocol/connection.h"
#include "protocol/login_digest.h"
#include "protocol/message_queue.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/tls_upgrade.h"

namespace varnel::protocol {
namespace {

constexpr std::string_view AUTHORIZATION_FAILURE = AUTHORIZATION_FAILURE_TEXT;
constexpr const char* AUTHENTICATION_FAILURE = "Authentication failure";

// Each reply gets the same bounded wait: a server that accepts and never answers must not hang
// the program. A wait that runs out reads as a missing message.
std::optional<Message> next_reply() {
    bool timed_out = false;
    return wait_message_for(reply_timeout_ms(), timed_out);
}

// The next message if it has the expected type; else none, with the failure text written.
std::optional<Message> expect_reply(std::optional<Message> reply, std::uint32_t type) {
    if (reply && reply->type == type) return reply;
    platform::set_error(AUTHORIZATION_FAILURE);
    return std::nullopt;
}

// A text the payload lacks is kept as none; a malformed SERVER_INFO does not stop the login.
void keep_server_texts(const Message& server_info) {
    Session* session = current_session();
    ServerInfo texts = parse_server_info(server_info.payload);
    session->server_name = std::move(texts.name);
    session->server_extra = std::move(texts.description);
}

// AUTH_ACCEPTED goes on; AUTH_REJECTED is a refusal and anything else a failure, each with its own
// text.
LoginResult verdict_of(const std::optional<Message>& verdict) {
    if (verdict && verdict->type == AUTH_ACCEPTED) return LoginResult::accepted;
    if (verdict && verdict->type == AUTH_REJECTED) {
        platform::set_error(AUTHENTICATION_FAILURE);
        return LoginResult::refused;
    }
    platform::set_error(AUTHORIZATION_FAILURE);
    return LoginResult::failed;
}

// AUTH_CHALLENGE, then SERVER_INFO, whose texts are kept. Returns the challenge, or none with the
// failure text written.
std::optional<Message> take_greeting(std::optional<Message> first) {
    std::optional<Message> challenge = expect_reply(std::move(first), AUTH_CHALLENGE);
    if (!challenge) return std::nullopt;
    if (challenge->payload.size() < CHALLENGE_SIZE) {
        platform::set_error(AUTHORIZATION_FAILURE);
        return std::nullopt;
    }
    std::optional<Message> server_info = expect_reply(next_reply(), SERVER_INFO);
    if (!server_info) return std::nullopt;
    keep_server_texts(*server_info);
    return challenge;
}

}  // namespace

LoginResult login(std::optional<std::string_view> password, bool relay_in_use,
                  const FirstScreenListHandler& first_screen_list) {
    VARNEL_CHECK(first_screen_list && "the session layer takes the first screen list");
    if (!password) return LoginResult::failed;

    // With a relay the exchange already counted the first message off the semaphore.
    std::optional<Message> challenge = take_greeting(relay_in_use ? queue_pop() : next_reply());
    if (!challenge) return LoginResult::failed;
    switch (settle_transport(*challenge)) {
    case TransportStep::refused: return LoginResult::failed;
    case TransportStep::restarted:
        // Inside TLS the server greets again, with a challenge this connection alone has seen.
        challenge = take_greeting(next_reply());
        if (!challenge) return LoginResult::failed;
        break;
    case TransportStep::plain: break;
    }
    Session* session = current_session();
    if (!accept_greeting(*challenge, session->server_name, session->server_extra)) {
        return LoginResult::refused;
    }

    const std::optional<Digest> response = login_digest(*password, challenge->payload);
    if (!response) {
        platform::set_error(AUTHORIZATION_FAILURE);
        return LoginResult::failed;
    }
    send_auth_response(*response);

    if (const LoginResult verdict = verdict_of(next_reply()); verdict != LoginResult::accepted) {
        return verdict;
    }
    std::optional<Message> screens = expect_reply(next_reply(), SCREEN_LIST);
    if (!screens) return LoginResult::failed;
    if (first_screen_list(std::move(*screens)) != 0) return LoginResult::failed;
    return LoginResult::accepted;
}

}  // namespace varnel::protocol
