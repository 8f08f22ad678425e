// Until the SLP transports run over socket.h, a lookup on Windows ends at once with nothing found,
// as it would on a network where no agent answers.
#include "platform/slp/slp_user_agent.h"

namespace varnel::platform {

SlpLookupEnd slp_find_services(const SlpConfig&, std::string_view, Waitable*,
                               const std::function<void(const std::string&)>&) {
    return SlpLookupEnd::done;
}

}  // namespace varnel::platform
