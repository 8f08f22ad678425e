// What the session does with the user's console input.
#pragma once

namespace varnel::session {

// Reads exactly one input record; the session loop calls it when console input is waiting.
// Main thread.
void handle_console_input();

}  // namespace varnel::session
