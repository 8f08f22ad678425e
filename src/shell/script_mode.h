// Script mode: --dump, --send and --list, with no terminal and no question asked.
#pragma once

namespace varnel::shell {

// The whole run of a script-mode command line, from options to exit status (a ScriptStatus).
// Never touches the terminal: standard input and output may be anything. Output goes to
// standard output, every failure to standard error in words.
int run_script_mode(int argc, char** argv);

}  // namespace varnel::shell
