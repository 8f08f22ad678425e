// Wiping by glibc's explicit_bzero, which the optimiser must keep.
#include "platform/secret.h"

#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace varnel::platform {

// Overwrites secrets in memory and checks who may read a file.
void wipe_secret(void* data, std::size_t size) {
    if (size != 0) explicit_bzero(data, size);
}

void remove_secret_variable(const char* name) {
    // The value is wiped first, since after unsetenv it can no longer be found by name.
    if (char* value = std::getenv(name)) wipe_secret(value, strlen(value));
    unsetenv(name);
}

bool only_owner_may_read(std::FILE* file, std::string& permissions) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) return true;
    char mode[8];
    // Masked to the permission bits: an rw-r--r-- file gives "mode 0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    permissions = std::string("mode ") + mode;
    return false;
}

}  // namespace varnel::platform
