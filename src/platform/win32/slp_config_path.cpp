// The SLP configuration file on Windows: slp.conf beside the program.
#include "platform/slp/slp_config.h"

#include <windows.h>

#include <vector>

namespace varnel::platform {

std::string slp_system_config_path() {
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return "slp.conf";
        if (length < path.size()) {
            std::string program(path.data(), length);
            const std::size_t separator = program.find_last_of("\\/");
            return separator == std::string::npos ? "slp.conf"
                                                   : program.substr(0, separator + 1) + "slp.conf";
        }
        path.resize(path.size() * 2);  // cut to fit: try a larger buffer
    }
}

}  // namespace varnel::platform
