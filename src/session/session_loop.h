// The main thread's event loop while a session is open.
#pragma once

namespace varnel::session {

enum class SessionEnd {
    link_lost,  // the connection ended under the session: the peer closed, reset or timed out
    left,       // the user confirmed leaving
    failed,     // a message could not be applied (its text is in the error slot)
};

// Serves queued messages, the receiver thread's end and console input, lowest first, until the
// connection ends or a message ends the session, and says which. The screen list stays for the
// caller to read and drop. Runs after a successful login, on the main thread.
SessionEnd session_loop();

}  // namespace varnel::session
