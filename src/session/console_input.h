// What the session does with the user's console input.
#pragma once

namespace varnel::session {

// Reads exactly one input record; the session loop calls it when console input is waiting. A
// key-down record counts once per repetition: each is translated, sent as KEY to the current
// screen (nothing without one) or run as a hot key. Other records are dropped. Main thread.
void handle_console_input();

}  // namespace varnel::session
