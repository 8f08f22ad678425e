// The senders on a live session: the bytes the server sees, and packets from two threads at
// once that still arrive whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_bytes.h"
#include "protocol/senders.h"
#include "protocol/wire.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"

namespace varnel::test {
namespace {


class SendersTest : public ConnectedSessionTest {
protected:
    LoopbackServer server;

    void SetUp() override {
        ConnectedSessionTest::SetUp();
        ASSERT_TRUE(open_session_to(server.port()));
    }
};

struct SenderCase {
    const char* name;
    std::function<void()> send;
    const char* expected;
};

TEST_F(SendersTest, EachMessageReachesTheServerAsTheseBytes) {
    protocol::Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    const SenderCase cases[] = {
        {"auth response", [&] { protocol::send_auth_response(digest); },
         "00 10 00 01 00 00 00 00 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"},
        {"screen start", [] { protocol::send_screen_start(0x00010002); },
         "00 00 00 02 00 01 00 02"},
        {"screen stop", [] { protocol::send_screen_stop(3); }, "00 00 00 03 00 00 00 03"},
        {"screen activate", [] { protocol::send_screen_activate(4); }, "00 00 00 04 00 00 00 04"},
        {"key: character, then scan code", [] { protocol::send_key(5, 0x411E); },
         "00 02 00 05 00 00 00 05 41 1E"},
        {"screen ack", [] { protocol::send_screen_ack(3, 0x01020304); },
         "00 04 00 09 00 00 00 03 01 02 03 04"},
        {"proxy connect", [] { protocol::send_proxy_connect("srv", 2034, 0); },
         "00 04 00 08 00 00 F2 07 73 72 76 00"},
    };
    for (const SenderCase& test_case : cases) test_case.send();
    ASSERT_TRUE(server.wait_for_packets(std::size(cases)));
    const auto packets = server.packets();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(to_hex(packets[i].bytes), cases[i].expected) << cases[i].name;
    }
}

// The main thread and a pop-up thread may send at the same time as the receiver reads.
TEST_F(SendersTest, PacketsFromTwoThreadsArriveWholeAndEachThreadsInOrder) {
    constexpr std::uint16_t PER_THREAD = 2000;
    auto send_keys = [](std::uint32_t screen) {
        for (std::uint16_t i = 0; i < PER_THREAD; ++i) protocol::send_key(screen, i);
    };
    std::thread popup(send_keys, 2);
    send_keys(1);
    popup.join();
    ASSERT_TRUE(server.wait_for_packets(2 * PER_THREAD));
    std::uint16_t next_key[3] = {0, 0, 0};
    for (const RecordedPacket& packet : server.packets()) {
        ASSERT_EQ(packet.type, protocol::KEY);
        ASSERT_TRUE(packet.parameter == 1 || packet.parameter == 2);
        ASSERT_EQ(packet.payload.size(), 2u);
        const auto key = static_cast<std::uint16_t>(packet.payload[0] << 8 | packet.payload[1]);
        EXPECT_EQ(key, next_key[packet.parameter]++);
    }
}

}  // namespace
}  // namespace varnel::test
