// The program from command line to exit status.
#pragma once

namespace varnel::shell {

// Reads the command line, prepares the console, hands over to the browser or the connection
// driver and returns the exit status. May end the program itself through the usage text.
int run_program(int argc, char** argv);

}  // namespace varnel::shell
