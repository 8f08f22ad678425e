// Windows Sockets on loopback: failures carry the real WinSock numbers, and a shutdown wakes a
// receive blocked in another thread (how a session ends when the user leaves).
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/process.h"
#include "platform/thread.h"

namespace varnel::platform {
namespace {

class WinsockTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start_network(), 0); }
    void TearDown() override { stop_network(); }
};

TEST_F(WinsockTest, ARefusedConnectionIsWsaeconnrefused) {
    std::uint16_t port = 0;
    {
        Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
        ASSERT_TRUE(listener.valid());
        port = listener.local_port();
    }  // closed: nobody listens on the port now
    Socket client = Socket::open_tcp();
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.connect_ipv4(ipv4_loopback, port), 10061);
    EXPECT_EQ(last_socket_error(), socket_error::connection_refused);
}

TEST_F(WinsockTest, BytesArriveWholeAndAShutdownEndsABlockedReceive) {
    Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
    ASSERT_TRUE(listener.valid());
    Socket client = Socket::open_tcp();
    ASSERT_EQ(client.connect_ipv4(ipv4_loopback, listener.local_port()), 0);
    Socket server = listener.accept();
    ASSERT_TRUE(server.valid());

    const std::uint8_t packet[] = {0, 0, 0, 4, 0, 7, 0, 0, 'p', 'i', 'n', 'g'};
    ASSERT_EQ(server.send_all(packet), 0);
    std::uint8_t buffer[64];
    std::size_t total = 0;
    while (total < sizeof packet) {
        std::size_t received = 0;
        ASSERT_EQ(client.receive(std::span(buffer + total, sizeof buffer - total), received), 0);
        ASSERT_GT(received, 0u);
        total += received;
    }
    EXPECT_EQ(std::memcmp(buffer, packet, sizeof packet), 0);

    int result = -1;
    std::size_t received = 1;
    Thread receiver = Thread::start([&] { result = client.receive(buffer, received); });
    Waitable* ended[] = {&receiver.ended()};
    // The peer stays open and silent, so the receive is really blocked when the shutdown comes.
    ASSERT_EQ(wait_any_for(ended, 300), -1) << "a receive returned with nothing sent";
    client.shutdown_both();
    ASSERT_EQ(wait_any_for(ended, 10000), 0) << "the blocked receive did not return";
    receiver.join();
    EXPECT_EQ(received, 0u);
    EXPECT_TRUE(result == 0 || result == socket_error::shut_down)
        << "a shut-down socket reads as closed, never as an unknown failure: " << result;
}

}  // namespace
}  // namespace varnel::platform
