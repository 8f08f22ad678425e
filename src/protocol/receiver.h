// The receiver thread's procedure: from the Session's socket into the message queue.
#pragma once

#include "protocol/session.h"

namespace varnel::protocol {

// Runs until the connection ends, the session is closed or a socket call fails (its text then
// goes to the error slot unless the end is an ordinary one). Whatever the exit, it sets
// connection_closed and then gives message_ready its one final count, so a waiting main thread
// always wakes. Started by session_open; nothing else calls it.
void receive_loop(Session& session);

}  // namespace varnel::protocol
