// Wiping secrets (passwords, digests as good as a password) so that no copy outlives its use.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace varnel::platform {

// Overwrites the bytes with zeros in a way the compiler may not drop as a dead store.
void wipe_secret(void* data, std::size_t size);

inline void wipe_secret(std::string& text) {
    wipe_secret(text.data(), text.size());
}

// Wipes the environment variable's value in place and removes it, so that programs started
// later do not inherit it and the process's environment, as others may list it, no longer
// holds it.
void remove_secret_variable(const char* name);

// False, with the file's permissions in words, when users other than its owner may read the
// open file (group or others). Always true where files carry no such permissions.
bool only_owner_may_read(std::FILE* file, std::string& permissions);

}  // namespace varnel::platform
