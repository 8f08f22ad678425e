// The one instance of the program-wide settings.
#include "shell/settings.h"

namespace varnel::shell {

Settings& settings() {
    static Settings instance;
    return instance;
}

std::atomic<int> exit_confirmed{0};

}  // namespace varnel::shell
