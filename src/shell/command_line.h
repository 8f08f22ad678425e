// Reading the command line: options, option words and the positional arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/secret_text.h"
#include "shell/settings.h"

namespace varnel::shell {

struct CommandLine {
    bool show_usage = false;              // a bad option, -?, a HELP word or a bad -p value
    bool show_version = false;            // --version (any case); nothing else was looked at
    // The positional arguments but the password: the server text, then any unused word that
    // followed the password.
    std::vector<std::string> positional;
    // The second positional argument: its only copy in the program, hence its owner.
    std::optional<platform::SecretText> password;
    int password_index = -1;  // argv index of the password, so it can be hidden
    // The "--" words that changed nothing, as typed: the user is told before anything is sent,
    // so that a mistyped safety option is never silent.
    std::vector<std::string> ignored_words;
};

// Parses with GNU getopt and "s-:p:?" into the settings, acting on options in the order getopt
// returns them: the first reason for the usage text, or --version, stops the parse. The
// settings are reset first. getopt may permute argv. POSIXLY_CORRECT is read on every call.
CommandLine parse_command_line(int argc, char** argv, Settings& target);

// The nine lines of the usage text, each written on its own to standard error.
void write_usage_text();

// Writes the usage text, waits for one key and ends the program with exit status 1.
[[noreturn]] void print_usage();

}  // namespace varnel::shell
