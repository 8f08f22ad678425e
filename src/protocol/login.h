// The MD5 challenge-response login that opens every session.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "protocol/wire.h"

namespace varnel::protocol {

// What the login hands the first SCREEN_LIST to once the server accepted it: creates the screen
// list and dispatches the message. Returns 0 to go on, 1 when the session must end. Set by the
// session layer, which sits above this one.
using FirstScreenListHandler = std::function<int(Message)>;

// How a login ended. accepted: the session may begin. refused: trying again would only meet the
// same answer, since the server turned the password down (AUTH_REJECTED: "Authentication
// failure") or the user would not log in to a server that changed since the last login
// (SERVER_CHANGED). failed: anything else, the first screen list's handler saying stop included,
// with the text in the error slot (none when there was no password).
enum class LoginResult { accepted, refused, failed };

// The failed login's text when the peer did not answer as a console server should.
inline constexpr std::string_view AUTHORIZATION_FAILURE_TEXT = "Authorization failure";

// With a relay in use the first message is already counted off the semaphore by the relay
// exchange, so it is taken without waiting.
LoginResult login(std::optional<std::string_view> password, bool relay_in_use,
                  const FirstScreenListHandler& first_screen_list);

}  // namespace varnel::protocol
