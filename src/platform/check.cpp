// The failed check's report and stop.
#include "platform/check.h"

#include <cstdio>
#include <cstdlib>

namespace varnel::platform {

void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace varnel::platform
