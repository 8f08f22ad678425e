// Opening the TCP connection on loopback: success, refusal, and nothing left open after it.
#include <gtest/gtest.h>

#include "platform/error_slot.h"
#include "protocol/connection.h"
#include "protocol/session.h"
#include "support/loopback_server.h"

namespace varnel::test {
namespace {

class OpenConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clear_error();
        protocol::session_create();
    }
    void TearDown() override {
        protocol::session_close();
        protocol::session_release();
        platform::clear_error();
    }
};

TEST_F(OpenConnectionTest, ConnectsToAListeningPeer) {
    LoopbackServer server;
    EXPECT_EQ(protocol::open_connection(LOOPBACK_ADDRESS, server.port()), 0);
    EXPECT_TRUE(protocol::current_session()->socket.valid());
    EXPECT_TRUE(server.wait_for_client());
    EXPECT_EQ(platform::error_text(), "");
}

TEST_F(OpenConnectionTest, ARefusedConnectionSaysSoAndLeavesNoSocketOpen) {
    const std::uint16_t port = closed_loopback_port();
    const int descriptors_before = open_descriptor_count();
    EXPECT_EQ(protocol::open_connection(LOOPBACK_ADDRESS, port), 1);
    EXPECT_EQ(platform::error_text(), "Connection refused");
    EXPECT_FALSE(protocol::current_session()->socket.valid());
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

}  // namespace
}  // namespace varnel::test
