// The pop-up about a server's TLS key: an unknown key is shown with its fingerprint for the
// user to trust or refuse; a changed one is shown as the warning it is.
#pragma once

#include "protocol/tls_upgrade.h"

namespace varnel::session {

// Unknown key: true when the user answers Y (the caller remembers the key); N or Escape refuse.
// Changed key: shows where the old key is remembered, waits for Enter or Escape, returns false.
// Main thread, with the console free; leaves the rows it used blank.
bool ask_about_server_key(const protocol::KeyQuestion& question);

}  // namespace varnel::session
