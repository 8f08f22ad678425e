// Opening the TCP connection on loopback: success, refusal, nothing left open after it, and a
// name's addresses tried in turn, IPv6 among them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/error_slot.h"
#include "platform/socket.h"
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

platform::IpAddress ipv6_loopback() {
    platform::IpAddress address;
    platform::parse_ip_address("::1", address);
    return address;
}

// A listener on ::1 alone, or none where the machine has no IPv6 loopback.
platform::Socket ipv6_listener() { return platform::Socket::listen_tcp(ipv6_loopback(), 0, 1); }

// A name with an A and an AAAA record where only the IPv6 address answers: the refusal of the
// first address must not end the attempt.
TEST_F(OpenConnectionTest, TriesEachAddressUntilOneTakesTheConnection) {
    platform::Socket listener = ipv6_listener();
    if (!listener.valid()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    const std::vector<platform::IpAddress> addresses = {LOOPBACK_ADDRESS, ipv6_loopback()};
    const int descriptors_before = open_descriptor_count();
    ASSERT_EQ(protocol::open_connection(addresses, listener.local_port()), 0);
    EXPECT_EQ(platform::error_text(), "");
    platform::IpAddress peer;
    EXPECT_TRUE(listener.accept(&peer).valid());
    EXPECT_EQ(peer, ipv6_loopback());
    EXPECT_EQ(open_descriptor_count(), descriptors_before + 1) << "the refused try's socket is closed";
}

TEST_F(OpenConnectionTest, WhenEveryAddressRefusesTheLastOneSaysSo) {
    if (!ipv6_listener().valid()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    const std::uint16_t port = closed_loopback_port();
    const int descriptors_before = open_descriptor_count();
    const std::vector<platform::IpAddress> addresses = {LOOPBACK_ADDRESS, ipv6_loopback()};
    EXPECT_EQ(protocol::open_connection(addresses, port), 1);
    EXPECT_EQ(platform::error_text(), "Connection refused");
    EXPECT_FALSE(protocol::current_session()->socket.valid());
    EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

}  // namespace
}  // namespace varnel::test
