// The entry point only.
#include "shell/program.h"

int main(int argc, char** argv) { return varnel::shell::run_program(argc, argv); }
