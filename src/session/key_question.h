// The pop-up about a server's TLS key: an unknown key is shown with its fingerprint for the
// user to trust or refuse; a changed one is shown as the warning it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/tls_upgrade.h"

namespace varnel::session {

// Unknown key: true when the user answers Y (the caller remembers the key); N or Escape refuse.
// Changed key: shows where the old key is remembered, waits for Enter or Escape, returns false.
// Main thread, with the console free; leaves the rows it used blank.
bool ask_about_server_key(const protocol::KeyQuestion& question);

// A server that offers no private session, before anything answers its challenge: Y goes on in
// the clear and remembers the choice, O goes on this once, N or Escape refuse. Main thread, with
// the console free; leaves the rows it used blank.
protocol::PlainAnswer ask_about_plain_server(const protocol::PlainQuestion& question);

// Says once, where no status line shows the title, that the session with `endpoint` runs in the
// clear although nobody was asked (a plain line on record, or AllowPlain). Waits for Enter or
// Escape. Main thread; leaves the rows it used blank.
void tell_not_private(const std::string& endpoint);

// Lines of the known-servers file that could not be read ("FILE line N: why"): says that they
// are kept and never trusted, and waits for Enter or Escape. Main thread; leaves the rows it
// used blank.
void tell_file_problems(const std::vector<std::string>& problems);

// A reconnect in the clear met a server that does not look like the one before (`why`): the
// user types the password again to go on. True only when what was typed is `password`; Escape
// or another text is false. Main thread; leaves the rows it used blank.
bool confirm_changed_server(const std::string& why, std::string_view password);

}  // namespace varnel::session
