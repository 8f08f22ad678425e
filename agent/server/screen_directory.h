// What a client's session may see and do of the agent's screens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/server/terminal_screen.h"
#include "protocol/wire.h"

namespace varnel::agent {

// What the session lists of each screen: exactly what SCREEN_LIST carries.
using ScreenListing = protocol::ScreenRecord;

// A screen's current picture and a number that grows with every change of it, so a session can
// tell whether its client has seen the latest one without comparing pictures.
struct ScreenState {
    ScreenPicture picture;
    std::uint64_t version = 0;
};

// Screen ids are never 0: a screen list naming 0 as the active screen means something else to
// the client.
class ScreenDirectory {
public:
    virtual ~ScreenDirectory() = default;
    virtual std::vector<ScreenListing> listing() const = 0;
    virtual std::uint32_t active_id() const = 0;
    // Null when no screen has this id. Valid until the directory next changes.
    virtual const ScreenState* state_of(std::uint32_t id) = 0;
    // False when no screen has this id.
    virtual bool activate(std::uint32_t id) = 0;
    virtual void send_input(std::uint32_t id, std::uint16_t key_code) = 0;
};

}  // namespace varnel::agent
