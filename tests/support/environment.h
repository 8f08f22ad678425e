// Setting and removing environment variables in tests, on POSIX and on Windows alike.
#pragma once

#include <cstdlib>

namespace varnel::test {

// On Windows an empty value removes the variable, which the program reads as unset either way.
inline void set_environment(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void unset_environment(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

}  // namespace varnel::test
