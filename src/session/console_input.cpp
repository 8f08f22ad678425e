// Console input during a session, one record per call.
#include "session/console_input.h"

#include "platform/console.h"

namespace varnel::session {

// Key translation and the hot keys plug in here; until then every record is read and dropped,
// so waiting input never keeps the session loop awake.
void handle_console_input() { platform::console().read_input(); }

}  // namespace varnel::session
