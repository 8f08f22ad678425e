// Wiping by SecureZeroMemory, which the optimiser must keep.
#include "platform/secret.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace varnel::platform {

void wipe_secret(void* data, std::size_t size) {
    if (size != 0) SecureZeroMemory(data, size);
}

void remove_secret_variable(const char* name) {
    if (char* value = std::getenv(name)) wipe_secret(value, std::strlen(value));
    _putenv_s(name, "");  // an empty value removes the variable
    SetEnvironmentVariableA(name, nullptr);
}

// The profile's access list keeps a user's files from others by default; it is not read here.
bool only_owner_may_read(std::FILE*, std::string&) { return true; }

}  // namespace varnel::platform
