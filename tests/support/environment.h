// Setting and removing environment variables in tests, on POSIX and on Windows alike.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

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

// Sets a variable for one scope and puts back what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set_environment(name, value.c_str());
    }
    ~ScopedEnvironment() {
        if (old_) set_environment(name_, old_->c_str());
        else unset_environment(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace varnel::test
