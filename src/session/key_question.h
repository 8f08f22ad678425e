// The pop-up about a server's TLS key: an unknown key is shown with its fingerprint for the
// user to trust or refuse; a changed one is shown as the warning it is.
#pragma once

#include <string>
#include <string_view>

#include "protocol/tls_upgrade.h"

namespace varnel::session {

// Unknown key: true when the user answers Y (the caller remembers the key); N or Escape refuse.
// Changed key: shows where the old key is remembered, waits for Enter or Escape, returns false.
// Main thread, with the console free; leaves the rows it used blank.
bool ask_about_server_key(const protocol::KeyQuestion& question);

// A reconnect in the clear met a server that does not look like the one before (`why`): the
// user types the password again to go on. True only when what was typed is `password`; Escape
// or another text is false. Main thread; leaves the rows it used blank.
bool confirm_changed_server(const std::string& why, std::string_view password);

}  // namespace varnel::session
