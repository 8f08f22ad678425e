// Runs a program to its end with its output captured, under a time bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnel::e2e {

struct ProcessRequest {
    // argv[0] is looked up in PATH when it holds no slash. Nothing goes through a shell.
    std::vector<std::string> argv;
    // Standard input is opened from this file; empty means /dev/null.
    std::string stdin_path;
    // The child gets this process's environment less unset_environment, plus set_environment.
    std::vector<std::pair<std::string, std::string>> set_environment;
    std::vector<std::string> unset_environment;
    // A child still running after this long is killed with SIGKILL and reported as timed out.
    std::chrono::milliseconds bound = std::chrono::seconds(10);
};

struct ProcessResult {
    // Exactly one of these holds unless the program could not be started or timed out.
    std::optional<int> exit_status;
    std::optional<int> signal;
    bool timed_out = false;
    std::string standard_output;
    std::string standard_error;
};

// Blocks until the child has ended (or the bound has passed) and has been reaped. Throws
// std::runtime_error when the program cannot be started at all. Output that the child's own
// children keep writing after it has ended is not waited for.
ProcessResult run_process(const ProcessRequest& request);

// True when `program` can be found and started, judged by running it with `argument`.
bool program_runs(const std::string& program, const std::string& argument);

}  // namespace varnel::e2e
