// Wiping by glibc's explicit_bzero, which the optimiser must keep.
#include "platform/secret.h"

#include <string.h>

namespace varnel::platform {

void wipe_secret(void* data, std::size_t size) {
    if (size != 0) explicit_bzero(data, size);
}

}  // namespace varnel::platform
