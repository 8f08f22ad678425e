// The senders on a live session: the bytes the server sees, packets from two threads at once
// that still arrive whole, and the deadline that frees a sender from a server that never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_slot.h"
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

// Accepts one connection and never reads from it. Its receive buffer is small, so a client's
// sends back up after a few megabytes at most.
class SilentServer {
public:
    SilentServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(LOOPBACK_ADDRESS);
        socklen_t length = sizeof address;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listen_fd_, 1) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentServer() {
        if (client_fd_ >= 0) ::close(client_fd_);
        ::close(listen_fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The client has connected by now; the connection waits in the backlog.
    bool accept_client() {
        client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_fd_ >= 0;
    }
    // A reset frees a client blocked in a send whatever its deadline.
    void reset_client() {
        const linger abortive{1, 0};
        setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(client_fd_);
        client_fd_ = -1;
    }

private:
    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::uint16_t port_ = 0;
};

class SendDeadlineTest : public ConnectedSessionTest {
protected:
    void TearDown() override {
        ConnectedSessionTest::TearDown();
        protocol::set_send_timeout_ms(protocol::DEFAULT_SEND_TIMEOUT_MS);
    }
};

// Without a deadline the sender (the main thread, holding the screen lock) would wait for ever
// and no key, not even the exit hot key, would be read again.
TEST_F(SendDeadlineTest, AServerThatNeverReadsEndsTheSessionOnceASendPassesItsDeadline) {
    protocol::set_send_timeout_ms(200);
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(open_session_to(server.port()));
    ASSERT_TRUE(server.accept_client());

    // The largest packet the client has fills the buffers in a few dozen sends; the count only
    // bounds the loop should the deadline never come.
    const std::string long_host(60000, 'h');
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000 && platform::error_slot_empty(); ++i) {
            protocol::send_proxy_connect(long_host, 2034, 0);
        }
    });
    if (sending.wait_for(std::chrono::milliseconds(PEER_BOUND_MS)) != std::future_status::ready) {
        ADD_FAILURE() << "a send is still blocked";
        server.reset_client();
    }
    sending.get();

    EXPECT_EQ(platform::error_text(), "send: Unknown socket error (10060)");
    // The connection is ended on the client's side: the receiver thread ends, and with it the
    // session loop.
    EXPECT_TRUE(wait_for_receiver_end());
}

}  // namespace
}  // namespace varnel::test
