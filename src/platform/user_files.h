// The user's own files: where they live, and writing them so that no one else can read them.
#pragma once

#include <string>

namespace varnel::platform {

// The folder for the user's Varnel files: $XDG_CONFIG_HOME/varnel (else ~/.config/varnel) on
// POSIX, %APPDATA%\Varnel on Windows. Empty when the system names no home for them.
std::string user_config_folder();

// Joins a folder and a file name with the system's separator.
std::string join_path(const std::string& folder, const std::string& name);

// Makes each missing folder of the path for the user alone; folders that exist stay as they
// are. False with the reason in words.
bool make_private_folders(const std::string& folder, std::string& error);

}  // namespace varnel::platform

namespace varnel::platform {

// False, with the reason in words, when a file holding the user's settings could be changed by
// someone else: it belongs to another user (root aside) or others may write it. True on systems
// without such permissions, and for a file that does not exist.
bool only_user_may_change(const std::string& path, std::string& error);

}  // namespace varnel::platform
