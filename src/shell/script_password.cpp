// The password of a script run: from a file, the environment or a command; each copy wiped.
#include "shell/script_password.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "platform/secret.h"

namespace varnel::shell {
namespace {

// A password is at most a line; anything longer is cut, never grown into.
constexpr std::size_t PASSWORD_SOURCE_LIMIT = 4096;  // bytes
constexpr const char* PASSWORD_VARIABLE = "VARNEL_PASSWORD";

// The first line, without its line end, into the secret; the source stays the caller's to wipe.
platform::SecretText first_line(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    return platform::SecretText(text.substr(0, end));
}

bool read_password_file(const std::string& path, platform::SecretText& password, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    // As ssh does with a private key: a password others could read is no longer the user's.
    std::string permissions;
    if (!platform::only_owner_may_read(file, permissions)) {
        std::fclose(file);
        error = "the password file " + path + " may be read by other users (" + permissions + "; chmod go-rw " + path +
                "): not used";
        return false;
    }
    std::string text;
    text.reserve(PASSWORD_SOURCE_LIMIT);
    text.resize(PASSWORD_SOURCE_LIMIT);
    const std::size_t got = std::fread(text.data(), 1, text.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        platform::wipe_secret(text);
        error = "cannot read the password file " + path;
        return false;
    }
    password = first_line(std::string_view(text).substr(0, got));
    platform::wipe_secret(text);
    return true;
}

}  // namespace

bool password_from_command(const std::vector<std::string>& command, int time_limit_ms, platform::SecretText& password,
                           std::string& error) {
    std::string output;
    const bool ran = platform::run_for_output(command, PASSWORD_SOURCE_LIMIT, time_limit_ms, output, error);
    if (ran) password = first_line(output);
    platform::wipe_secret(output);
    if (!ran) error = "the password command failed: " + error;
    return ran;
}

bool script_password(const std::string& password_file, const std::vector<std::string>& password_command,
                     int time_limit_ms, platform::SecretText& password, std::string& error) {
    // Read once, then gone from the environment, whichever source wins: neither the password
    // command nor anything else started later inherits it.
    std::optional<platform::SecretText> from_environment;
    if (const char* variable = std::getenv(PASSWORD_VARIABLE)) from_environment.emplace(std::string_view(variable));
    platform::remove_secret_variable(PASSWORD_VARIABLE);
    if (!password_file.empty()) return read_password_file(password_file, password, error);
    if (from_environment) {
        password = std::move(*from_environment);
        return true;
    }
    if (!password_command.empty()) return password_from_command(password_command, time_limit_ms, password, error);
    error = "no password: set VARNEL_PASSWORD, give --password-file or a saved server's password command";
    return false;
}

}  // namespace varnel::shell
