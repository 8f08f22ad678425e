// Checks of our own invariants, on in every build: a broken one is our bug, and the program
// stops with file and line rather than run on in a state nobody designed. Never for what a peer
// sends or the system refuses: those are errors with their own paths.
#pragma once

namespace varnel::platform {

// Writes "file:line: check failed: condition" to standard error and aborts (the terminal is
// restored by the abort signal's handler).
[[noreturn]] void check_failed(const char* condition, const char* file, int line);

}  // namespace varnel::platform

#define VARNEL_CHECK(condition)                                                              \
    ((condition) ? static_cast<void>(0)                                                      \
                 : ::varnel::platform::check_failed(#condition, __FILE__, __LINE__))
