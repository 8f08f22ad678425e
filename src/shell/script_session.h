// One script-mode connection: log in, then run the steps in order: type keys, wait for text,
// switch screens, copy the screen out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_page.h"
#include "platform/wait.h"
#include "shell/script_options.h"
#include "shell/script_screen.h"

namespace varnel::shell {

// A step as the session runs it: keys turned into codes and patterns compiled.
struct ScriptRunStep {
    ScriptStepKind kind = ScriptStepKind::dump;
    std::vector<std::uint16_t> keys;    // send
    std::optional<std::regex> pattern;  // wait_for, wait_gone
    std::string text;                   // the pattern as written, or the screen's name
    int milliseconds = 0;               // wait_quiet
};

struct ScriptRequest {
    std::string server_name;  // as the command line names it, for messages: a saved name or the address
    std::string server_text;  // "host[:port]"
    std::uint16_t port = 0;   // used when server_text has none
    std::string relay_text;
    int spx_flag = 0;
    std::string_view password;  // stays the caller's
    std::vector<ScriptRunStep> steps;
    int timeout_ms = 0;  // for the whole run: connect, login, the first image and every wait
    int connect_timeout_ms = 0;  // for the connect alone; 0: the default
    std::string tls_ca_file;
    bool accept_new_key = false;  // an unknown server key is trusted and remembered
    bool allow_plain = false;     // a server without TLS is used in the clear without a plain line
    bool require_tls = false;     // no session in the clear, whatever is on record
    // Called for each dump step with the screen as it stands.
    std::function<void(const ScreenSnapshot&)> on_dump;
};

struct ScriptOutcome {
    int status = 0;      // a ScriptStatus
    std::string error;   // in words, naming the server (and the relay), when the status is not 0
};

// A row of the watched screen whose text changed, counted from 0 at the top.
struct ChangedRow {
    int row = 0;
    std::string text;  // trailing blanks cut, as a dump shows it
};
using RowsAnnounced = std::function<void(const std::vector<ChangedRow>&)>;

// The logged-in session, for a caller that chooses the steps as it goes (control mode).
class ScriptStepRunner {
public:
    virtual ~ScriptStepRunner() = default;
    // Takes the updates that came meanwhile, then runs the step; every wait in it ends after
    // timeout_ms. A failure is said in words.
    virtual ScriptOutcome run_step(const ScriptRunStep& step, int timeout_ms) = 0;
    // The server's screen list, as a dump shows it.
    virtual ScreenSnapshot screens() = 0;
    // Watching starts from the screen as it stands (opened first, within timeout_ms, when no
    // step has opened one yet): later changes are told against it.
    virtual ScriptOutcome start_watch(int timeout_ms) = 0;
    // Takes the server's updates until `input` is signalled, and after each run of them tells
    // the rows changed since the last telling (since start_watch at first). Without a time
    // limit; a failure is said in words.
    virtual ScriptOutcome watch_until_input(platform::Waitable& input, const RowsAnnounced& announce) = 0;
};

// What runs once logged in, in place of request.steps; its outcome is the session's.
using ScriptConversation = std::function<ScriptOutcome(ScriptStepRunner&)>;

// Runs the steps in order in one session and closes the connection. The session opens on the
// screen of a first screen step, else the server's active one, and every step waits for its first
// full image. Keys sent are followed, before a dump and before the end, by an image the server
// sent after reading them. Main thread; blocks for at most the login's waits plus timeout_ms.
ScriptOutcome run_script_session(const ScriptRequest& request, const platform::CodePageGlyphs& glyphs,
                                 const ScriptConversation& conversation = {});

}  // namespace varnel::shell
