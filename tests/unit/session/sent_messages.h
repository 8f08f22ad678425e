// Records the screen messages the session sends, in place of the socket, for one test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/outgoing.h"

namespace varnel::test {

// Each message as one short line ("START 7", "STOP 5", "ACK 7 42"), so a failing comparison
// shows the whole conversation.
class SentMessages {
public:
    SentMessages() {
        auto& table = session::outgoing();
        table.screen_start = [this](std::uint32_t id) { lines.push_back("START " + std::to_string(id)); };
        table.screen_stop = [this](std::uint32_t id) { lines.push_back("STOP " + std::to_string(id)); };
        table.screen_ack = [this](std::uint32_t id, std::uint32_t sequence) {
            lines.push_back("ACK " + std::to_string(id) + " " + std::to_string(sequence));
        };
    }
    ~SentMessages() { session::reset_outgoing(); }
    SentMessages(const SentMessages&) = delete;
    SentMessages& operator=(const SentMessages&) = delete;

    std::vector<std::string> lines;
};

}  // namespace varnel::test
