// Screens: program output through the emulator into pictures, keys into program input.
#include "agent/server/agent_screens.h"

#include <algorithm>

#include "agent/server/key_input.h"

namespace varnel::agent {

namespace {
// Read at most this much per turn of the loop, so one chatty program cannot starve the clients.
constexpr std::size_t READ_CHUNK = 16 * 1024;  // bytes
constexpr int READS_PER_TURN = 8;
}  // namespace

struct AgentScreens::Screen {
    Screen(std::uint32_t s_id, const ScreenDefinition& definition)
        : id(s_id), name(definition.name), program(definition.argv),
          terminal([this](std::span<const char> reply) { program.queue_input(reply); }) {}

    // The picture is rendered only when someone asks after a change: output that arrives while
    // every client is waiting for an acknowledgement costs the emulator, not the rendering.
    const ScreenState& current_state() {
        if (dirty) {
            dirty = false;
            const ScreenPicture& picture = terminal.picture();
            if (picture != state.picture || state.version == 0) {
                state.picture = picture;
                ++state.version;
            }
        }
        return state;
    }

    std::uint32_t id;
    std::string name;
    PtyProgram program;
    TerminalScreen terminal;
    ScreenState state;
    bool dirty = true;
};

AgentScreens::AgentScreens() : read_buffer_(READ_CHUNK) {}

void AgentScreens::start(const std::vector<ScreenDefinition>& definitions) {
    std::uint32_t next_id = 1;
    for (const auto& definition : definitions) {
        screens_.push_back(std::make_unique<Screen>(next_id++, definition));
    }
    if (!screens_.empty()) active_id_ = screens_.front()->id;
}

// Every program is hung up first, so they end in parallel and are then reaped one by one.
AgentScreens::~AgentScreens() {
    for (auto& screen : screens_) screen->program.hang_up();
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
    if (!screen) return;
    const std::string input = terminal_input_for_key(key_code);
    screen->program.queue_input(input);
}

std::uint32_t AgentScreens::id_at(std::size_t index) const { return screens_[index]->id; }
int AgentScreens::fd_at(std::size_t index) const { return screens_[index]->program.fd(); }
bool AgentScreens::input_pending_at(std::size_t index) const {
    return screens_[index]->program.input_pending();
}

bool AgentScreens::service(std::uint32_t id, bool readable, bool writable) {
    Screen* screen = find(id);
    if (!screen) return true;
    if (writable) screen->program.flush_input();
    if (!readable) return true;
    for (int i = 0; i < READS_PER_TURN; ++i) {
        std::size_t count = 0;
        auto result = screen->program.read_output(read_buffer_, count);
        if (count > 0) {
            screen->terminal.feed(std::span(read_buffer_).first(count));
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
    const pid_t process = screen ? screen->program.release_process() : -1;
    std::erase_if(screens_, [&](const auto& s) { return s->id == id; });
    if (active_id_ == id) active_id_ = screens_.empty() ? 0 : screens_.front()->id;
    return process;
}

std::vector<pid_t> AgentScreens::release_all() {
    std::vector<pid_t> processes;
    for (auto& screen : screens_) processes.push_back(screen->program.release_process());
    return processes;
}

}  // namespace varnel::agent
