// Descriptor flags shared by the agent and the relay.
#include "agent/unique_fd.h"

#include <fcntl.h>

namespace varnel::agent {

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace varnel::agent
