// Wiping by SecureZeroMemory, which the optimiser must keep.
#include "platform/secret.h"

#include <windows.h>

namespace varnel::platform {

void wipe_secret(void* data, std::size_t size) {
    if (size != 0) SecureZeroMemory(data, size);
}

}  // namespace varnel::platform
