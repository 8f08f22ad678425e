// A companion program (varnel-agent, varnel-relay) run in the background for one test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // The port of the "listening on 127.0.0.1:PORT" line the program writes once it listens, or
    // none when it does not say so within the bound (or ends first).
    std::optional<int> port(std::chrono::milliseconds bound);

    // Sends the signal and waits, within the bound, for the exit status (none when it did not
    // exit within the bound or ended through a signal).
    std::optional<int> stop_with(int signal, std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string output_;
};

}  // namespace varnel::e2e
