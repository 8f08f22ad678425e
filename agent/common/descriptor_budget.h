// What the process's open-file limit leaves for connections, and refusing a connection when
// no descriptor is left at all.
#pragma once

#include <cstddef>

#include "platform/posix/unique_fd.h"
#include "platform/socket.h"

namespace varnel::agent {

// Descriptors the limit still allows, less a reserve for the program's own short-lived ones (an
// ended program's pidfd, a name lookup, the spare below). At least 1.
std::size_t descriptors_left();

// A descriptor held in reserve for refuse_with_spare.
platform::UniqueFd open_spare_descriptor();

// When accept fails for want of descriptors the listener stays readable, and waiting on it would
// spin: this frees the spare, takes the pending connection and closes it, then takes the spare
// back. False when there was no spare to free (the caller then stops watching the listener
// for a moment). The listener is in deadline mode: this never waits.
bool refuse_with_spare(platform::Socket& listener, platform::UniqueFd& spare);

}  // namespace varnel::agent
