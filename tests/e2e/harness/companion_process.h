// A companion program (varnel-agent, varnel-relay) run in the background for one test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::e2e {

// Starts argv[0] with the extra environment and its standard error on a pipe; killed and reaped
// when the object goes, if it still runs.
class CompanionProcess {
public:
    CompanionProcess(std::vector<std::string> argv,
                     const std::vector<std::pair<std::string, std::string>>& environment);
    ~CompanionProcess();
    CompanionProcess(const CompanionProcess&) = delete;
    CompanionProcess& operator=(const CompanionProcess&) = delete;

    // The port of the "listening on 127.0.0.1:PORT" line the program writes once it listens (or
    // of another line that ends in a port, named by its beginning), or none when it does not say
    // so within the bound (or ends first).
    std::optional<int> port(std::chrono::milliseconds bound,
                            std::string_view marker = "listening on 127.0.0.1:");

    // Everything the program wrote to standard error so far.
    std::string output();
    // True once the program's standard error holds `text`, within the bound.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds bound);

    // Sends the signal and waits, within the bound, for the exit status (none when it did not
    // exit within the bound or ended through a signal).
    std::optional<int> stop_with(int signal, std::chrono::milliseconds bound);

private:
    // Reads what the program wrote, waiting at most `wait_ms` for the first bytes; false once
    // the pipe has ended.
    bool read_more(int wait_ms);

    pid_t pid_ = -1;
    platform::UniqueFd stderr_;
    std::string output_;
};

}  // namespace varnel::e2e
