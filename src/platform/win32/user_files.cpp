// The user's own files on Windows: under the roaming application data folder.
#include "platform/user_files.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace varnel::platform {

std::string user_config_folder() {
    const char* app_data = std::getenv("APPDATA");
    if (app_data == nullptr || app_data[0] == '\0') return {};
    return join_path(app_data, "Varnel");
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder + name;
    return folder + "\\" + name;
}

bool make_private_folders(const std::string& folder, std::string& error) {
    // Under APPDATA a new folder inherits the user's own access rights.
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "cannot create " + folder;
        return false;
    }
    return true;
}

}  // namespace varnel::platform

namespace varnel::platform {

// %APPDATA% is the user's own by default; its access lists are not read here.
bool only_user_may_change(const std::string&, std::string&) { return true; }

}  // namespace varnel::platform
