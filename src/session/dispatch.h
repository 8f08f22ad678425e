// Handing each message the server sends during a session to what it changes.
#pragma once

#include "protocol/wire.h"

namespace varnel::session {

// Takes the message over. Returns 0 to go on, 1 when the session must end: a malformed
// SCREEN_LIST, a SCREEN_FULL for an unlisted screen or an update that does not decode, each
// with "Invalid data received" in the error slot. Takes screen_lock for the screen messages,
// through decoding, painting and acknowledging. Main thread.
int dispatch_message(protocol::Message message);

}  // namespace varnel::session
