// The system's SLP configuration file on POSIX.
#include "platform/slp/slp_config.h"

namespace varnel::platform {

std::string slp_system_config_path() { return "/etc/slp.conf"; }

}  // namespace varnel::platform
