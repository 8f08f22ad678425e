// Windows signals a console input handle for any console event and cannot wait on a pipe at
// all, so standard input is never waited on here together with other handles.
#include "platform/standard_input.h"

namespace varnel::platform {

Waitable* standard_input_waitable() { return nullptr; }

}  // namespace varnel::platform
