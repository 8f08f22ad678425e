// Screens: program output through the emulator into pictures, keys into program input.
#include "agent/server/agent_screens.h"

#include <algorithm>
#include <stdexcept>

#include "agent/server/key_input.h"

namespace varnel::agent {

namespace {
// Read at most this much per turn of the loop, so one chatty program cannot starve the clients.
constexpr std::size_t READ_CHUNK = 16 * 1024;  // bytes
constexpr int READS_PER_TURN = 8;
}  // namespace

struct AgentScreens::Screen {
    Screen(std::uint32_t s_id, const ScreenDefinition& definition, Clock::time_point now)
        : id(s_id), name(definition.name), argv(definition.argv) {
        launch(now);
    }

    // A fresh terminal too: the new program must not inherit the old one's modes and scroll region.
    void launch(Clock::time_point now) {
        program = std::make_unique<PtyProgram>(argv);
        terminal = std::make_unique<TerminalScreen>([this](std::span<const char> reply) {
            if (program) program->queue_input(reply);
        });
        started = now;
        dirty = true;
    }

    // The picture is rendered only when someone asks after a change: output that arrives while
    // every client is waiting for an acknowledgement costs the emulator, not the rendering.
    const ScreenState& current_state() {
        if (dirty) {
            dirty = false;
            const ScreenPicture& picture = terminal->picture();
            if (picture != state.picture || state.version == 0) {
                state.picture = picture;
                ++state.version;
            }
        }
        return state;
    }

    std::uint32_t id;
    std::string name;
    std::vector<std::string> argv;
    std::unique_ptr<PtyProgram> program;  // null while the restart waits
    std::unique_ptr<TerminalScreen> terminal;
    ScreenState state;
    bool dirty = true;
    Clock::time_point started;
    Clock::time_point restart_at;
    std::chrono::milliseconds pause{0};  // before the last planned start; grows while starts fail
};

AgentScreens::AgentScreens() : read_buffer_(READ_CHUNK) {}

void AgentScreens::start(const std::vector<ScreenDefinition>& definitions, RestartPolicy restart) {
    restart_ = restart;
    std::uint32_t next_id = 1;
    const auto now = Clock::now();
    for (const auto& definition : definitions) {
        screens_.push_back(std::make_unique<Screen>(next_id++, definition, now));
    }
    if (!screens_.empty()) active_id_ = screens_.front()->id;
}

// Every program is hung up first, so they end in parallel and are then reaped one by one.
AgentScreens::~AgentScreens() {
    for (auto& screen : screens_) {
        if (screen->program) screen->program->hang_up();
    }
}

std::vector<ScreenListing> AgentScreens::listing() const {
    std::vector<ScreenListing> list;
    for (const auto& screen : screens_) list.push_back({screen->id, screen->name});
    return list;
}

AgentScreens::Screen* AgentScreens::find(std::uint32_t id) const {
    auto found = std::ranges::find_if(screens_, [&](const auto& s) { return s->id == id; });
    return found == screens_.end() ? nullptr : found->get();
}

const ScreenState* AgentScreens::state_of(std::uint32_t id) {
    Screen* screen = find(id);
    return screen ? &screen->current_state() : nullptr;
}

bool AgentScreens::activate(std::uint32_t id) {
    if (!find(id)) return false;
    active_id_ = id;
    return true;
}

void AgentScreens::send_input(std::uint32_t id, std::uint16_t key_code) {
    Screen* screen = find(id);
    if (!screen || !screen->program) return;
    const std::string input = terminal_input_for_key(key_code);
    screen->program->queue_input(input);
}

std::uint32_t AgentScreens::id_at(std::size_t index) const { return screens_[index]->id; }
int AgentScreens::fd_at(std::size_t index) const {
    const auto& program = screens_[index]->program;
    return program ? program->fd() : -1;
}
bool AgentScreens::input_pending_at(std::size_t index) const {
    const auto& program = screens_[index]->program;
    return program && program->input_pending();
}

bool AgentScreens::service(std::uint32_t id, bool readable, bool writable) {
    Screen* screen = find(id);
    if (!screen || !screen->program) return true;
    if (writable) screen->program->flush_input();
    if (!readable) return true;
    for (int i = 0; i < READS_PER_TURN; ++i) {
        std::size_t count = 0;
        auto result = screen->program->read_output(read_buffer_, count);
        if (count > 0) {
            screen->terminal->feed(std::span(read_buffer_).first(count));
            screen->dirty = true;
        }
        if (result == PtyProgram::ReadResult::ended) return false;
        // A read that did not fill the buffer took all there was: another would only find
        // nothing, a system call per update for no bytes. What comes later wakes the loop again.
        if (result == PtyProgram::ReadResult::nothing || count < read_buffer_.size()) break;
    }
    return true;
}

pid_t AgentScreens::remove(std::uint32_t id) {
    Screen* screen = find(id);
    const pid_t process = screen && screen->program ? screen->program->release_process() : -1;
    std::erase_if(screens_, [&](const auto& s) { return s->id == id; });
    if (active_id_ == id) active_id_ = screens_.empty() ? 0 : screens_.front()->id;
    return process;
}

std::vector<pid_t> AgentScreens::release_all() {
    std::vector<pid_t> processes;
    for (auto& screen : screens_) {
        if (screen->program) processes.push_back(screen->program->release_process());
    }
    return processes;
}

pid_t AgentScreens::program_ended(std::uint32_t id, Clock::time_point now, std::chrono::milliseconds& pause) {
    Screen* screen = find(id);
    if (!screen || !screen->program) return -1;
    const pid_t process = screen->program->release_process();
    screen->program.reset();
    const bool quick = now - screen->started < restart_.quick_end;
    screen->pause = quick && screen->pause.count() > 0 ? std::min(screen->pause * 2, restart_.max_delay) : restart_.delay;
    screen->restart_at = now + screen->pause;
    pause = screen->pause;
    return process;
}

std::vector<std::uint32_t> AgentScreens::restart_due(Clock::time_point now) {
    std::vector<std::uint32_t> started;
    for (auto& screen : screens_) {
        if (screen->program || now < screen->restart_at) continue;
        try {
            screen->launch(now);
            started.push_back(screen->id);
        } catch (const std::exception&) {
            // No terminal or process to be had now: the same as a program that failed at once.
            screen->program.reset();
            screen->pause = std::min(screen->pause * 2, restart_.max_delay);
            screen->restart_at = now + screen->pause;
        }
    }
    return started;
}

std::optional<AgentScreens::Clock::time_point> AgentScreens::next_restart() const {
    std::optional<Clock::time_point> soonest;
    for (const auto& screen : screens_) {
        if (!screen->program && (!soonest || screen->restart_at < *soonest)) soonest = screen->restart_at;
    }
    return soonest;
}

}  // namespace varnel::agent
