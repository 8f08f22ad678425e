// Everything a client can send to the agent, through its framing, login and session handling.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/server/client_session.h"
#include "fuzz_support.h"
#include "protocol/login_digest.h"
#include "protocol/wire.h"

namespace {

using namespace varnel::agent;

// Two fixed screens; keys and activations are counted, never acted on.
class FixedScreens : public ScreenDirectory {
public:
    std::vector<ScreenListing> listing() const override { return {{1, "One"}, {2, "Two"}}; }
    std::uint32_t active_id() const override { return active_; }
    const ScreenState* state_of(std::uint32_t id) override {
        return id == 1 || id == 2 ? &states_[id - 1] : nullptr;
    }
    bool activate(std::uint32_t id) override {
        if (!state_of(id)) return false;
        active_ = id;
        return true;
    }
    void send_input(std::uint32_t, std::uint16_t) override {}
    void change(std::uint8_t byte) {
        states_[0].picture.image[byte * 15] ^= byte;
        ++states_[0].version;
    }

private:
    std::uint32_t active_ = 1;
    ScreenState states_[2];
};

constexpr std::size_t MAX_INPUT_BYTES = 64 * 1024;
constexpr Challenge CHALLENGE = {1, 2, 3, 4};

}  // namespace

// The first input byte picks whether the stream starts with a correct login, so the fuzzer
// reaches the logged-in states without having to find the digest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > MAX_INPUT_BYTES) return 0;
    FixedScreens screens;
    ClientSession session("secret", CHALLENGE, {"SRV", "fuzz"}, screens);
    session.send_greeting();
    if (data[0] & 1) {
        session.receive(varnel::protocol::build_auth_response(
            *varnel::protocol::login_digest("secret", CHALLENGE)));
        require(session.phase() == ClientSession::Phase::logged_in);
    }
    std::span<const std::uint8_t> input(data + 1, size - 1);
    // Fed in uneven pieces, with a screen change and a pump between them.
    while (!input.empty()) {
        const std::size_t piece = std::min<std::size_t>(input.size(), 1 + input.front() % 61);
        session.receive(input.first(piece));
        screens.change(input.front());
        session.pump_updates();
        session.consume_output(session.pending_output().size() / 2);
        input = input.subspan(piece);
    }
    // A session only ever watches a screen that exists.
    require(session.watched_screen() == 0 || screens.state_of(session.watched_screen()));
    return 0;
}
