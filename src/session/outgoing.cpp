// The table of screen and key senders, pointing at the open Session's socket by default.
#include "session/outgoing.h"

#include "protocol/senders.h"

namespace varnel::session {
namespace {

Outgoing protocol_senders() {
    return {
        .screen_start = protocol::send_screen_start,
        .screen_stop = protocol::send_screen_stop,
        .screen_ack = protocol::send_screen_ack,
        .screen_activate = protocol::send_screen_activate,
        .key = protocol::send_key,
    };
}

Outgoing table = protocol_senders();

}  // namespace

Outgoing& outgoing() { return table; }

void reset_outgoing() { table = protocol_senders(); }

}  // namespace varnel::session
