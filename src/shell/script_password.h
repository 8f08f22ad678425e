// Where script mode takes the console password from; it never asks and never reads argv.
#pragma once

#include <string>
#include <vector>

#include "platform/secret_text.h"

namespace varnel::shell {

// In this order: the first line of --password-file, VARNEL_PASSWORD, the first line of the
// saved server's password command's output (run without a shell, stopped after
// `time_limit_ms`). VARNEL_PASSWORD is removed from the environment, whichever source wins. Every
// buffer that held the password is wiped before this returns, but the result's own. False with
// the reason in words: no source, a file that others may read, a file or command that fails.
bool script_password(const std::string& password_file, const std::vector<std::string>& password_command,
                     int time_limit_ms, platform::SecretText& password, std::string& error);

// The first line of the command's output (run without a shell); its output is wiped. The command
// is killed when it runs longer than `time_limit_ms`. False with the reason in words when the
// command cannot run, runs out of time or fails.
bool password_from_command(const std::vector<std::string>& command, int time_limit_ms, platform::SecretText& password,
                           std::string& error);

}  // namespace varnel::shell
