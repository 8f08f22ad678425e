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

enum class ScriptAction { steps, list, control };

inline constexpr int DEFAULT_SCRIPT_TIMEOUT_MS = 10000;

// One step of a run, in the order the command line gives them.
enum class ScriptStepKind {
    send,        // type keys
    wait_for,    // until a row changed since the last keys matches
    wait_gone,   // until no row matches
    wait_quiet,  // until the screen has not changed for a while
    dump,        // print the screen
    screen,      // watch another screen
};

struct ScriptStep {
    ScriptStepKind kind = ScriptStepKind::dump;
    std::vector<std::string> words;  // send: its words; wait_for, wait_gone: the pattern; screen: the name
    int milliseconds = 0;            // wait_quiet
};

struct ScriptOptions {
    ScriptAction action = ScriptAction::steps;
    std::string server;  // the one positional argument: "host[:port]" or a saved server's name
    std::vector<ScriptStep> steps;
    DumpFormat format = DumpFormat::text;  // for every dump
    int timeout_ms = DEFAULT_SCRIPT_TIMEOUT_MS;  // the whole run
    int connect_timeout_ms = 0;                  // the connect alone, within timeout_ms; 0: the default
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
// refused: in script mode the password never comes from the command line. --send takes the rest
// of its words up to the next option; when no other word names the server, its last word does.
// The steps come out in the order they are to run: as given, except in the forms that came
// before steps (one --dump or one --send in all), which keep their meaning: a lone --screen
// first, the keys before the waits, the dump after them.
bool parse_script_options(int argc, char** argv, ScriptOptions& options, std::string& error);

// The lines that script mode adds to the usage, for its own errors.
extern const char* const SCRIPT_USAGE_TEXT;

}  // namespace varnel::shell
