// What every fuzz target shares.
#pragma once

// Stops the run where an invariant breaks: the fuzzer reports it as a crash and keeps the input.
inline void require(bool condition) {
    if (!condition) __builtin_trap();
}
