// The agent's screens: each a program in a pseudo-terminal and its emulated picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/pty_program.h"
#include "agent/server/screen_directory.h"
#include "agent/server/terminal_screen.h"

namespace varnel::agent {

struct ScreenDefinition {
    std::string name;
    std::vector<std::string> argv;  // argv[0] looked up in PATH
};

// How a screen whose program ended gets a new one.
struct RestartPolicy {
    std::chrono::milliseconds delay{1000};  // 0: an ended screen is removed
    // A program that ends sooner than this after its start failed at once: the pause before the
    // next start doubles each time, up to max_delay, so a broken command is not run in a loop.
    std::chrono::milliseconds quick_end{10000};
    std::chrono::milliseconds max_delay{60000};
};

class AgentScreens : public ScreenDirectory {
public:
    using Clock = std::chrono::steady_clock;

    // No screens until start().
    AgentScreens();
    ~AgentScreens() override;

    // Starts every program; throws std::runtime_error when one cannot be started. Ids count up
    // from 1 in the order given; the first screen is the active one. Once only.
    void start(const std::vector<ScreenDefinition>& definitions, RestartPolicy restart = {});
    bool restarts() const { return restart_.delay.count() > 0; }

    std::vector<ScreenListing> listing() const override;
    std::uint32_t active_id() const override { return active_id_; }
    const ScreenState* state_of(std::uint32_t id) override;
    bool activate(std::uint32_t id) override;
    void send_input(std::uint32_t id, std::uint16_t key_code) override;

    // For the agent's poll loop, in listing order. A screen waiting for its program's restart has
    // no descriptor (-1).
    std::size_t count() const { return screens_.size(); }
    std::uint32_t id_at(std::size_t index) const;
    int fd_at(std::size_t index) const;
    bool input_pending_at(std::size_t index) const;

    // Reads what the program wrote (a bounded amount) and flushes waiting input. Returns false
    // when the program has ended; the caller then removes the screen.
    bool service(std::uint32_t id, bool readable, bool writable);
    // Removes the screen and returns its program's process, hung up, for the caller to reap
    // (-1 when there is none).
    pid_t remove(std::uint32_t id);
    // Keeps the screen, with its id, name and last picture, and plans its program's next start;
    // returns the ended program's process for the caller to reap, and the pause chosen.
    pid_t program_ended(std::uint32_t id, Clock::time_point now, std::chrono::milliseconds& pause);
    // Starts the programs whose pause is over; the ids of the screens that got one. A program that
    // cannot be started is planned again, after a longer pause.
    std::vector<std::uint32_t> restart_due(Clock::time_point now);
    std::optional<Clock::time_point> next_restart() const;
    // Hangs up every program and hands over their processes, for the agent's end.
    std::vector<pid_t> release_all();

private:
    struct Screen;
    Screen* find(std::uint32_t id) const;

    std::vector<std::unique_ptr<Screen>> screens_;
    std::uint32_t active_id_ = 0;
    RestartPolicy restart_;
    std::vector<char> read_buffer_;  // for every screen's output in turn
};

}  // namespace varnel::agent
