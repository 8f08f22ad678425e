// On POSIX systems the program's console is the terminal it was started from.
#include "platform/console.h"
#include "platform/terminal/terminal_console.h"

namespace varnel::platform {

std::unique_ptr<Console> make_system_console() { return make_terminal_console(); }

}  // namespace varnel::platform
