// A Session connected to a loopback peer for the length of one test, closed on every path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/error_slot.h"
#include "platform/wait.h"
#include "protocol/connection.h"
#include "protocol/session.h"
#include "support/loopback_server.h"

namespace varnel::test {

class ConnectedSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clear_error();
        protocol::set_reply_timeout_ms(PEER_BOUND_MS);
        protocol::connection_closed.store(0);  // its value between connections means nothing
    }

    void TearDown() override {
        protocol::session_close();
        protocol::session_release();
        protocol::set_reply_timeout_ms(protocol::DEFAULT_REPLY_TIMEOUT_MS);
        platform::clear_error();
    }

    // Connects to the peer and starts the receiver thread, as the connection driver does.
    // Returns false (with the test failed) when the peer is unreachable.
    bool open_session_to(std::uint16_t port) {
        protocol::session_create();
        if (protocol::open_connection(LOOPBACK_ADDRESS, port) != 0) {
            ADD_FAILURE() << "connect failed: " << platform::error_text();
            return false;
        }
        protocol::session_open();
        return true;
    }

    protocol::Session& session() { return *protocol::current_session(); }

    // The receiver thread has ended, within the bound.
    bool wait_for_receiver_end() {
        platform::Waitable* ended[] = {&session().receiver_thread.ended()};
        return platform::wait_any_for(ended, PEER_BOUND_MS) == 0;
    }
};

}  // namespace varnel::test
