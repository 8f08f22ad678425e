// The screen and key messages a session sends, behind one table so that tests can record them.
#pragma once

#include <cstdint>
#include <functional>

namespace varnel::session {

struct Outgoing {
    std::function<void(std::uint32_t screen_id)> screen_start;
    std::function<void(std::uint32_t screen_id)> screen_stop;
    std::function<void(std::uint32_t screen_id, std::uint32_t sequence)> screen_ack;
    std::function<void(std::uint32_t screen_id)> screen_activate;
    std::function<void(std::uint32_t screen_id, std::uint16_t key_code)> key;
};

// The protocol's senders unless a test has put others in their place. Replace only while no
// session thread runs; the main thread and a pop-up thread call through it.
Outgoing& outgoing();

// Puts the protocol's senders back.
void reset_outgoing();

}  // namespace varnel::session
