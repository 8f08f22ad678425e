// The MD5 challenge-response login that opens every session.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "protocol/wire.h"

namespace varnel::protocol {

// The error slot's text after the server refused the password; a login that ends so is never
// tried again with the same password.
inline constexpr const char* AUTHENTICATION_FAILURE = "Authentication failure";

// What the login hands the first SCREEN_LIST to once the server accepted it: creates the screen
// list and dispatches the message. Returns 0 to go on, 1 when the session must end. Set by the
// session layer, which sits above this one.
using FirstScreenListHandler = std::function<int(Message)>;

// Returns 0 when the session may begin, 1 on failure (with the text in the error slot, except
// when there is no password). With a relay in use the first message is already counted off the
// semaphore by the relay exchange, so it is taken without waiting.
int login(std::optional<std::string_view> password, bool relay_in_use,
          const FirstScreenListHandler& first_screen_list);

}  // namespace varnel::protocol
