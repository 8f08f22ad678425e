// One script-mode connection: log in, take a screen, type keys, wait for its text, copy it out.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_page.h"
#include "shell/script_screen.h"

namespace varnel::shell {

struct ScriptRequest {
    std::string server_text;  // "host[:port]"
    std::uint16_t port = 0;   // used when server_text has none
    std::string relay_text;
    int spx_flag = 0;
    std::string_view password;  // stays the caller's
    std::optional<std::string> screen_name;  // none: the server's active screen
    std::vector<std::uint16_t> keys;         // typed into the screen before any wait
    std::optional<std::regex> wait_for;      // matched against each row, then all of them
    int timeout_ms = 0;                      // for the first image and the match, after login
    std::string tls_ca_file;
    bool accept_new_key = false;  // an unknown server key is trusted and remembered
    bool allow_plain = false;     // a server without TLS is used in the clear without a plain line
    bool require_tls = false;     // no session in the clear, whatever is on record
};

struct ScriptOutcome {
    int status = 0;      // a ScriptStatus
    std::string error;   // in words, when the status is not 0
    ScreenSnapshot snapshot;
};

// Runs the request to its end and closes the connection. The keys go out only once the screen
// is known; every run waits for an image sent after them, so the server has read them before
// the connection closes. Main thread; blocks for at most the login's waits plus timeout_ms.
ScriptOutcome run_script_session(const ScriptRequest& request, const platform::CodePageGlyphs& glyphs);

}  // namespace varnel::shell
