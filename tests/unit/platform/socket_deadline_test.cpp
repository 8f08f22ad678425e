// Sockets in deadline mode on loopback, the same on every system (the Windows build runs these
// under Wine): UDP datagrams, the TCP steps the SLP exchange makes, and every wait ending by its
// deadline or at once by its stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace varnel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto BOUND = std::chrono::seconds(10);

SocketDeadline bound() { return Clock::now() + BOUND; }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class SocketDeadlineTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start_network(), 0); }
    void TearDown() override { stop_network(); }
};

TEST_F(SocketDeadlineTest, ADatagramArrivesWithItsSenderAndThenNothingIsQueued) {
    Socket receiver = Socket::open_udp();
    Socket sender = Socket::open_udp();
    ASSERT_TRUE(receiver.valid() && sender.valid()) << last_socket_error();
    ASSERT_NE(receiver.local_port(), 0) << "bound when opened";

    ASSERT_EQ(sender.send_to(ipv4_loopback, receiver.local_port(), bytes_of("SrvRqst")), 0);
    ASSERT_EQ(receiver.wait_until(SocketReady::readable, nullptr, bound()), SocketWait::ready);
    Bytes buffer(64);
    std::size_t received = 0;
    std::uint32_t from_address = 0;
    std::uint16_t from_port = 0;
    ASSERT_TRUE(receiver.receive_from(buffer, received, from_address, from_port));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received)), bytes_of("SrvRqst"));
    EXPECT_EQ(from_address, ipv4_loopback);
    EXPECT_EQ(from_port, sender.local_port());
    EXPECT_FALSE(receiver.receive_from(buffer, received, from_address, from_port)) << "never blocks";
    EXPECT_EQ(sender.set_multicast_hops(1), 0);
}

TEST_F(SocketDeadlineTest, AWaitEndsAtItsDeadlineOrAtOnceWhenStoppedEvenWithDataWaiting) {
    Socket receiver = Socket::open_udp();
    ASSERT_TRUE(receiver.valid());
    EXPECT_EQ(receiver.wait_until(SocketReady::readable, nullptr, Clock::now() + std::chrono::milliseconds(20)),
              SocketWait::timed_out);

    Event stop;
    stop.set();
    EXPECT_EQ(receiver.wait_until(SocketReady::readable, &stop, Clock::now() + std::chrono::hours(1)),
              SocketWait::stopped);
    Socket sender = Socket::open_udp();
    ASSERT_EQ(sender.send_to(ipv4_loopback, receiver.local_port(), bytes_of("x")), 0);
    ASSERT_EQ(receiver.wait_until(SocketReady::readable, nullptr, bound()), SocketWait::ready);
    EXPECT_EQ(receiver.wait_until(SocketReady::readable, &stop, bound()), SocketWait::stopped)
        << "a stop wins over a ready socket";
}

// What the SLP exchange does: connect, send a request larger than the socket takes at once, read
// the reply, and see the peer's orderly close.
TEST_F(SocketDeadlineTest, ConnectSendAllReceiveAndThePeersCloseOverTcp) {
    Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
    ASSERT_TRUE(listener.valid()) << last_socket_error();
    Socket client = Socket::open_tcp(SocketMode::deadlines);
    ASSERT_EQ(client.connect_until(ipv4_loopback, listener.local_port(), nullptr, bound()), SocketWait::ready);
    Socket server = listener.accept();
    ASSERT_TRUE(server.valid());

    Bytes request(8 * 1024 * 1024);
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
    Bytes arrived;
    Thread peer = Thread::start([&] {
        Bytes chunk(64 * 1024);
        std::size_t received = 0;
        while (arrived.size() < request.size() && server.receive(chunk, received) == 0 && received > 0) {
            arrived.insert(arrived.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
        }
        server.send_all(bytes_of("reply"));
        server.close();
    });
    EXPECT_EQ(client.send_all_until(request, nullptr, bound()), SocketWait::ready);

    Bytes reply;
    Bytes chunk(16);
    for (;;) {
        std::size_t received = 0;
        const SocketWait step = client.receive_until(chunk, received, nullptr, bound());
        EXPECT_EQ(step, SocketWait::ready);
        if (step != SocketWait::ready || received == 0) break;  // received 0: the peer's close
        reply.insert(reply.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received));
    }
    client.shutdown_both();  // a peer still reading after a failure ends too
    Waitable* ended[] = {&peer.ended()};
    ASSERT_EQ(wait_any_for(ended, static_cast<int>(std::chrono::milliseconds(BOUND).count())), 0);
    EXPECT_TRUE(arrived == request) << "whole and in order";
    EXPECT_EQ(reply, bytes_of("reply"));
}

// A step that fails or times out says why itself: an older failure left standing would be
// reported as the cause. A socket that was never opened used to wait out the whole deadline and
// report a time-out with whatever error came before.
TEST_F(SocketDeadlineTest, AFailedOrTimedOutStepRecordsItsOwnError) {
    Socket never_opened;
    record_socket_error(socket_error::connection_refused);
    EXPECT_EQ(never_opened.wait_until(SocketReady::readable, nullptr, Clock::now() + std::chrono::milliseconds(200)),
              SocketWait::failed);
    EXPECT_EQ(last_socket_error(), socket_error::not_a_socket);

    Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
    Socket client = Socket::open_tcp(SocketMode::deadlines);
    ASSERT_EQ(client.connect_until(ipv4_loopback, listener.local_port(), nullptr, bound()), SocketWait::ready);
    record_socket_error(socket_error::connection_refused);
    Bytes buffer(16);
    std::size_t received = 0;
    EXPECT_EQ(client.receive_until(buffer, received, nullptr, Clock::now() + std::chrono::milliseconds(50)),
              SocketWait::timed_out);
    EXPECT_EQ(last_socket_error(), socket_error::timed_out);
}

TEST_F(SocketDeadlineTest, AConnectToAClosedPortFailsAndAStoppedReceiveEndsAtOnce) {
    std::uint16_t closed_port = 0;
    {
        Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
        closed_port = listener.local_port();
    }
    Socket refused = Socket::open_tcp(SocketMode::deadlines);
    record_socket_error(socket_error::timed_out);
    EXPECT_EQ(refused.connect_until(ipv4_loopback, closed_port, nullptr, bound()), SocketWait::failed);
    // The reason the user is shown: the refusal, not that the socket is left unconnected.
    EXPECT_EQ(last_socket_error(), socket_error::connection_refused);

    Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
    Socket client = Socket::open_tcp(SocketMode::deadlines);
    ASSERT_EQ(client.connect_until(ipv4_loopback, listener.local_port(), nullptr, bound()), SocketWait::ready);
    Event stop;
    stop.set();
    Bytes buffer(16);
    std::size_t received = 0;
    EXPECT_EQ(client.receive_until(buffer, received, &stop, Clock::now() + std::chrono::hours(1)),
              SocketWait::stopped);
}

// What the agent's SLP sockets need: a port that several of them bind, each a working socket.
TEST_F(SocketDeadlineTest, ABoundUdpPortIsSharedByTheSocketsThatBindIt) {
    Socket first = Socket::bind_udp(ipv4_loopback, 0);
    ASSERT_TRUE(first.valid()) << last_socket_error();
    Socket second = Socket::bind_udp(ipv4_loopback, first.local_port());
    ASSERT_TRUE(second.valid()) << "the port is shared: " << last_socket_error();
    EXPECT_EQ(second.local_port(), first.local_port());

    Socket sender = Socket::open_udp();
    ASSERT_EQ(sender.send_to(ipv4_loopback, first.local_port(), bytes_of("SrvRqst")), 0);
    // Which of them the system hands a unicast datagram to is its own choice: watch both.
    bool arrived = false;
    for (const auto deadline = bound(); !arrived && Clock::now() < deadline;) {
        for (Socket* bound_socket : {&first, &second}) {
            const auto glance = Clock::now() + std::chrono::milliseconds(10);
            arrived = arrived || bound_socket->wait_until(SocketReady::readable, nullptr, glance) == SocketWait::ready;
        }
    }
    EXPECT_TRUE(arrived) << "one of them receives a unicast datagram";
}

// What the relay does: take a connection without blocking, learn who it came from, and pass one
// side's end on while the other direction goes on.
TEST_F(SocketDeadlineTest, AnAcceptEndsByItsStopOrDeadlineAndAHalfCloseLeavesTheOtherDirection) {
    Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1, SocketMode::deadlines);
    ASSERT_TRUE(listener.valid()) << last_socket_error();
    Socket server;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
    EXPECT_EQ(listener.accept_until(server, peer_address, peer_port, nullptr,
                                    Clock::now() + std::chrono::milliseconds(20)),
              SocketWait::timed_out);
    Event stop;
    stop.set();
    EXPECT_EQ(listener.accept_until(server, peer_address, peer_port, &stop, no_socket_deadline),
              SocketWait::stopped);

    Socket client = Socket::open_tcp(SocketMode::deadlines);
    ASSERT_EQ(client.connect_until(ipv4_loopback, listener.local_port(), nullptr, bound()), SocketWait::ready);
    ASSERT_EQ(listener.accept_until(server, peer_address, peer_port, nullptr, bound()), SocketWait::ready);
    EXPECT_EQ(peer_address, ipv4_loopback);
    EXPECT_EQ(peer_port, client.local_port());
    Bytes buffer(16);
    std::size_t received = 0;
    EXPECT_EQ(server.receive_until(buffer, received, nullptr, Clock::now() + std::chrono::milliseconds(20)),
              SocketWait::timed_out)
        << "an accepted socket is in deadline mode too";

    client.shutdown_send();
    ASSERT_EQ(server.receive_until(buffer, received, nullptr, bound()), SocketWait::ready);
    EXPECT_EQ(received, 0u) << "the client's end arrives as an orderly close";
    ASSERT_EQ(server.send_all_until(bytes_of("back"), nullptr, bound()), SocketWait::ready);
    ASSERT_EQ(client.receive_until(buffer, received, nullptr, bound()), SocketWait::ready);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received)), bytes_of("back"));
}

// What an event loop over many sockets does: each step tries once and says "would block" rather
// than wait, and the loop's own wait on the native handle says when to try again.
class SocketStepTest : public SocketDeadlineTest {
protected:
    void SetUp() override {
        SocketDeadlineTest::SetUp();
        listener = Socket::listen_tcp(ipv4_loopback, 0, 4, SocketMode::deadlines);
        ASSERT_TRUE(listener.valid()) << last_socket_error();
        ASSERT_NE(listener.native_handle(), -1);
        client = Socket::open_tcp(SocketMode::deadlines);
        ASSERT_EQ(client.connect_until(ipv4_loopback, listener.local_port(), nullptr, bound()), SocketWait::ready);
        ASSERT_EQ(listener.wait_until(SocketReady::readable, nullptr, bound()), SocketWait::ready);
        ASSERT_EQ(listener.accept_now(server, peer_address, peer_port), SocketStep::done) << last_socket_error();
    }

    // Tries until the step is no longer would_block, waiting on the socket between tries.
    SocketStep receive_when_ready(Bytes& buffer, std::size_t& received) {
        for (const auto deadline = bound();;) {
            const SocketStep step = server.receive_now(buffer, received);
            if (step != SocketStep::would_block || Clock::now() >= deadline) return step;
            if (server.wait_until(SocketReady::readable, nullptr, deadline) != SocketWait::ready) return step;
        }
    }

    Socket listener;
    Socket client;
    Socket server;
    IpAddress peer_address;
    std::uint16_t peer_port = 0;
};

TEST_F(SocketStepTest, StepsThatCannotGoOnNowSayWouldBlockAndLoseNothing) {
    EXPECT_EQ(peer_address, IpAddress(ipv4_loopback));
    EXPECT_EQ(peer_port, client.local_port());
    Socket none;
    IpAddress none_address;
    std::uint16_t none_port = 0;
    EXPECT_EQ(listener.accept_now(none, none_address, none_port), SocketStep::would_block) << "nothing queued";
    EXPECT_FALSE(none.valid());

    Bytes buffer(16);
    std::size_t received = 99;
    EXPECT_EQ(server.receive_now(buffer, received), SocketStep::would_block) << "accepted in deadline mode";
    EXPECT_EQ(received, 0u);

    // The client reads nothing, so the server's sends fill both buffers and then stop short.
    const Bytes chunk(64 * 1024, 0x5A);
    std::size_t sent_total = 0;
    SocketStep step = SocketStep::done;
    for (int i = 0; i < 4096 && step == SocketStep::done; ++i) {
        std::size_t sent = 0;
        step = server.send_now(chunk, sent);
        sent_total += sent;
    }
    ASSERT_EQ(step, SocketStep::would_block) << "a send that finds no room returns";
    ASSERT_GT(sent_total, 0u);

    std::size_t read_total = 0;
    Bytes sink(64 * 1024);
    while (read_total < sent_total) {
        std::size_t got = 0;
        ASSERT_EQ(client.receive_until(sink, got, nullptr, bound()), SocketWait::ready);
        ASSERT_GT(got, 0u);
        for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(sink[i], 0x5A);
        read_total += got;
    }
    EXPECT_EQ(read_total, sent_total) << "what send_now reported sent arrives, and no more";

    ASSERT_EQ(client.send_all_until(bytes_of("ping"), nullptr, bound()), SocketWait::ready);
    ASSERT_EQ(receive_when_ready(buffer, received), SocketStep::done);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received)), bytes_of("ping"));
}

// How the peer ends the connection decides what the next receive says: an orderly end reads as 0
// bytes, a reset fails with its own code, whatever failed before on this thread.
TEST_F(SocketStepTest, APeersEndReadsAsAnOrderlyCloseOrAFailureWithItsCode) {
    struct EndCase {
        const char* name;
        bool reset;
        SocketStep expected;
        int error;  // last_socket_error() after the receive, when it failed
    };
    const EndCase cases[] = {
        {"orderly close", false, SocketStep::done, 0},
#ifndef _WIN32  // under Wine a peer's reset reads as an orderly close
        {"reset", true, SocketStep::failed, socket_error::connection_reset},
#endif
    };
    for (const EndCase& end : cases) {
        SCOPED_TRACE(end.name);
        if (end.reset) client.set_linger_reset();
        client.close();
        record_socket_error(socket_error::timed_out);
        Bytes buffer(16);
        std::size_t received = 99;
        EXPECT_EQ(receive_when_ready(buffer, received), end.expected);
        EXPECT_EQ(received, 0u);
        if (end.expected == SocketStep::failed) {
            EXPECT_EQ(last_socket_error(), end.error);
        }

        // A fresh pair for the next case.
        server.close();
        client = Socket::open_tcp(SocketMode::deadlines);
        ASSERT_EQ(client.connect_until(ipv4_loopback, listener.local_port(), nullptr, bound()), SocketWait::ready);
        ASSERT_EQ(listener.wait_until(SocketReady::readable, nullptr, bound()), SocketWait::ready);
        ASSERT_EQ(listener.accept_now(server, peer_address, peer_port), SocketStep::done);
    }
}

}  // namespace
}  // namespace varnel::platform
