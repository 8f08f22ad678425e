// A deadline turned into the whole milliseconds that a system wait takes.
#pragma once

#include <chrono>
#include <climits>

namespace varnel::platform {

// Milliseconds from `now` until `deadline`, rounded up: a wait that ended just short of its
// deadline would find it not yet passed and wait again for nothing. 0 once it has passed. A
// deadline further off than a wait can take gives INT_MAX; the waiter then looks again.
inline int milliseconds_until(std::chrono::steady_clock::time_point deadline,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (deadline <= now) return 0;
    const auto whole = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return whole < INT_MAX ? static_cast<int>(whole) : INT_MAX;
}

}  // namespace varnel::platform
