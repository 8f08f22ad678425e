// The user's own files on POSIX.
#include "platform/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnel::platform {

// Finds the user's configuration folder from the environment, creates folder chains, and checks
// who may change a path. Creation walks the path from the left and makes each prefix that ends
// before a slash or at the path's end, so a parent exists before its child: "/a/b" tries "/a",
// then "/a/b". A failure stops the walk and leaves the folders already made.
bool make_private_folders(const std::string& folder, std::string& error) {
    for (std::size_t end = 1; end <= folder.size(); ++end) {
        if (end != folder.size() && folder[end] != '/') continue;
        const std::string part = folder.substr(0, end);
        // A folder that already exists keeps its mode; 0700 applies only to those made here.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string user_config_folder() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is passed over, and HOME is tried next.
    if (config_home && config_home[0] == '/') return join_path(config_home, "varnel");
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return join_path(join_path(home, ".config"), "varnel");
    return {};
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace varnel::platform

namespace varnel::platform {

bool only_user_may_change(const std::string& path, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return true;
    if (status.st_uid != ::getuid() && status.st_uid != 0) {
        error = path + " belongs to another user";
        return false;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + " may be written by other users (chmod go-w)";
        return false;
    }
    return true;
}

}  // namespace varnel::platform
