// The one instance of the program-wide settings.
#include "shell/settings.h"

namespace varnel::shell {

Settings& settings() {
    static Settings instance;
    return instance;
}

}  // namespace varnel::shell
