// The main thread's event loop while a session is open.
#pragma once

namespace varnel::session {

// Serves queued messages, the receiver thread's end and console input, lowest first, until the
// connection ends or a message ends the session; then drops the screen list. Runs after a
// successful login, on the main thread.
void session_loop();

}  // namespace varnel::session
