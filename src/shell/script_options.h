// The command line of script mode: --dump, --send, --list and what goes with them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/script_screen.h"

namespace varnel::shell {

// Exit statuses of script mode; the README and the man page list them.
enum ScriptStatus : int {
    SCRIPT_DONE = 0,
    SCRIPT_USAGE = 1,
    SCRIPT_CONNECTION_FAILED = 2,  // connection, relay, TLS key or login
    SCRIPT_TIMED_OUT = 3,          // no first image, or --wait-for never matched, within --timeout
    SCRIPT_NO_SCREEN = 4,          // the named screen is not listed, or it ended
};

enum class ScriptAction { dump, send, list };

inline constexpr int DEFAULT_SCRIPT_TIMEOUT_MS = 10000;

struct ScriptOptions {
    ScriptAction action = ScriptAction::dump;
    std::string server;  // the one positional argument: "host[:port]" or a saved server's name
    std::string keys;    // --send
    std::optional<std::string> screen_name;
    DumpFormat format = DumpFormat::text;
    std::optional<std::string> wait_for;  // an ECMAScript regular expression
    int timeout_ms = DEFAULT_SCRIPT_TIMEOUT_MS;
    std::string password_file;
    bool accept_new_key = false;
    bool allow_plain = false;  // --allow-plain: a server without TLS is used in the clear
    bool require_tls = false;  // --tls require: never a session in the clear
    bool json = false;  // --list --json
    std::string relay_text;  // -p
    bool relay_given = false;
    int spx_flag = 0;
    std::string tls_ca_file;
    // argv indexes of positional arguments after the server: a password typed there by habit,
    // to be hidden from process listings even though it is refused.
    std::vector<int> extra_arguments;
};

// True when the command line asks for script mode: --dump, --send or --list appears before any
// "--" that ends the options.
bool is_script_command_line(int argc, char** argv);

// Reads the whole command line; false with the reason in words. A second positional argument is
// refused: in script mode the password never comes from the command line.
bool parse_script_options(int argc, char** argv, ScriptOptions& options, std::string& error);

// The lines that script mode adds to the usage, for its own errors.
extern const char* const SCRIPT_USAGE_TEXT;

}  // namespace varnel::shell
