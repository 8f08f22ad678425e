// Wiping secrets (passwords, digests as good as a password) so that no copy outlives its use.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::platform {

// Overwrites the bytes with zeros in a way the compiler may not drop as a dead store.
void wipe_secret(void* data, std::size_t size);

inline void wipe_secret(std::string& text) {
    wipe_secret(text.data(), text.size());
}

}  // namespace varnel::platform
