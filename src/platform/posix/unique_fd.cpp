// Descriptor flags, for the owners of raw descriptors that the socket layer does not make.
#include "platform/posix/unique_fd.h"

#include <fcntl.h>

namespace varnel::platform {

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace varnel::platform
