// Control mode: a program drives one session through standard input and output, one command a
// line and one JSON line in answer to each, as tmux's control mode does.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/code_page.h"
#include "platform/wait.h"
#include "shell/script_session.h"

namespace varnel::shell {

// Where control mode reads its commands and writes its answers.
struct ControlStreams {
    std::function<std::optional<std::string>()> read_line;  // none at the end of input
    std::function<void(const std::string& line)> write_line;  // one JSON object, without the newline
    // Signalled while read_line would not block; none where that cannot be waited on: then
    // `watch on` is refused.
    platform::Waitable* input = nullptr;
};

// Reads commands until `quit` or the end of input and answers each with exactly one line:
// {"ok":true,...} or {"ok":false,"error":"...","status":N}. Commands: send KEYS, wait REGEX,
// wait-gone REGEX, wait-quiet MS, timeout SECONDS, dump [text|ansi|json], screen NAME, screens,
// watch on|off, quit; the rest of the line after the command word is its argument. While watch
// is on, the screen's changes are written between answers, never inside one, as
// {"event":"screen","rows":[{"row":N,"text":"..."},...]}: the rows changed since the last such
// line (since `watch on` at first). Returns the outcome that
// ends the session: done, or a connection that failed (whose answer has been written).
ScriptOutcome run_control(ScriptStepRunner& runner, const ControlStreams& streams, int timeout_ms,
                          const platform::CodePageGlyphs& glyphs, std::optional<ScreenSnapshot>& dumped);

// The answer line for a failure: {"ok":false,"error":"...","status":N}.
std::string control_failure(const ScriptOutcome& outcome);

}  // namespace varnel::shell
