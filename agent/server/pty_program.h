// A program running in a pseudo-terminal of its own, 80 x 25.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::agent {

// Owns the terminal's controlling side and the program's process group. Destroying it hangs up
// the terminal, ends the program and reaps it (within a short bound, then by SIGKILL), unless
// the process was released to a reaper first.
class PtyProgram {
public:
    // Starts argv[0] (looked up in PATH) with TERM set for the emulator. Throws
    // std::runtime_error when the terminal or the process cannot be created.
    explicit PtyProgram(const std::vector<std::string>& argv);
    ~PtyProgram();
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    // Readable when the program wrote or ended; never blocks.
    int fd() const { return terminal_.get(); }

    enum class ReadResult { data, nothing, ended };
    // Reads what the program wrote into `buffer`, as much as fits; `count` says how much came.
    ReadResult read_output(std::span<char> buffer, std::size_t& count);

    // Input for the program. What the terminal cannot take at once waits here, up to a bound;
    // beyond it keys are dropped rather than let a stuck program make the agent grow.
    void queue_input(std::span<const char> bytes);
    bool input_pending() const { return !pending_input_.empty(); }
    void flush_input();

    // Hangs up and signals the program without waiting; the destructor still reaps it.
    void hang_up();
    // Hangs up and hands the process to the caller to reap (see ProcessReaper), so that the
    // destructor does not wait for it. -1 when there is none.
    pid_t release_process();

private:
    void reap();

    platform::UniqueFd terminal_;
    pid_t pid_ = -1;
    std::vector<char> pending_input_;
    bool hung_up_ = false;
};

}  // namespace varnel::agent
