// Standard input as something to wait on, where the system allows it.
#pragma once

#include "platform/wait.h"

namespace varnel::platform {

// A waitable that is signalled while standard input has something to read (a byte, or its end),
// or none where the system cannot wait on standard input together with other waitables. It
// sees only what the system holds: a reader that waits on it must read without a stdio buffer.
Waitable* standard_input_waitable();

}  // namespace varnel::platform
