// The receiver thread against a loopback peer: framing, the peer's ways of ending, floods and
// closing the session under a full queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_slot.h"
#include "protocol/message_queue.h"
#include "protocol/session.h"
#include "protocol/wire.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"

namespace varnel::test {
namespace {

using protocol::Message;

struct SentMessage {
    std::uint32_t type;
    std::uint32_t parameter;
    std::vector<std::uint8_t> payload;
};

// Each byte is 7 more than the one before, modulo 256: filled(4, 3) gives 3, 10, 17, 24. The
// pattern repeats only after 256 bytes, so lost or shifted bytes show up in the comparison.
std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
    return bytes;
}

// A message of its own per index, with payload lengths that vary from 0 to a few kilobytes.
SentMessage numbered_message(std::uint32_t index) {
    // Index 0 has an empty payload, index 1 has 131 bytes, and index 32 has 96, because 4192 wraps
    // at 4096. The index is also the parameter, which makes a message out of order visible.
    return {protocol::SCREEN_DELTA, index,
            filled(index * 131 % 4096, static_cast<std::uint8_t>(index))};
}

// An empty result can mean the end of the connection or a timeout, and timed_out is dropped here.
// The limit turns a lost message into a failed check instead of a test that hangs.
std::optional<Message> next_message() {
    bool timed_out = false;
    return protocol::wait_message_for(PEER_BOUND_MS, timed_out);
}

void expect_received(const SentMessage& sent, const std::optional<Message>& received,
                     const std::string& what) {
    // The lines below dereference the message. A failed ASSERT leaves only this helper, so a
    // caller that loops must check HasFatalFailure() if it wants to stop.
    ASSERT_TRUE(received.has_value()) << what << ": no message";
    EXPECT_EQ(received->type, sent.type) << what;
    EXPECT_EQ(received->parameter, sent.parameter) << what;
    EXPECT_EQ(received->payload_length, static_cast<std::int32_t>(sent.payload.size())) << what;
    EXPECT_EQ(received->payload, sent.payload) << what;
}

class ReceiverTest : public ConnectedSessionTest {
protected:
    LoopbackServer server;

    void SetUp() override {
        ConnectedSessionTest::SetUp();
        ASSERT_TRUE(open_session_to(server.port()));
    }

    // The semaphore counts the messages ready to be taken, so this can become true only while the
    // test takes none.
    bool queue_is_full() { return session().message_ready.count() == protocol::QUEUE_CAPACITY; }

    void send(const SentMessage& message) {
        server.send_packet(message.type, message.parameter, message.payload);
    }

    // Everything queued before the end and nothing after it, the end quiet and flagged.
    void expect_quiet_end_after(const std::vector<SentMessage>& sent, const std::string& what) {
        for (const SentMessage& message : sent) expect_received(message, next_message(), what);
        EXPECT_FALSE(next_message().has_value()) << what << ": nothing after the end";
        // The first empty result must not use up the end: a consumer that waits again gets the
        // same answer.
        EXPECT_FALSE(next_message().has_value()) << what << ": the end stays reported";
        EXPECT_TRUE(wait_for_receiver_end()) << what;
        EXPECT_EQ(protocol::connection_closed.load(), 1) << what;
        // A peer that goes away is told through connection_closed alone and leaves no error text.
        EXPECT_EQ(platform::error_text(), "") << what;
    }
};

TEST_F(ReceiverTest, MessagesOfEveryPayloadSizeArriveWholeAndInOrder) {
    // The empty payload right after the largest one shows that the receiver finds the next header
    // exactly where the long payload stops. The first parameter has all 32 bits set and must come
    // back unchanged.
    const std::vector<SentMessage> sent = {
        {protocol::SCREEN_RELEASED, 0xFFFFFFFF, {}},
        {protocol::SCREEN_LIST, 1, {0, 0, 0, 1, 'A', 0}},
        {protocol::SCREEN_FULL, 2, filled(protocol::MAX_PAYLOAD_LENGTH, 3)},
        {0xFFFF, 0, {}},  // a type the client never expects still arrives as it was
        {protocol::SCREEN_DELTA, 3, {0x42}},
    };
    for (const SentMessage& message : sent) send(message);
    for (const SentMessage& message : sent) {
        expect_received(message, next_message(), "type " + std::to_string(message.type));
    }
}

struct PeerEndCase {
    const char* name;
    std::function<void(LoopbackServer&)> end;
};

TEST_F(ReceiverTest, EveryWayThePeerEndsIsQuietAndDropsOnlyThePartialMessage) {
    // One connection per case: each case gets a fresh session and peer.
    const PeerEndCase cases[] = {
        {"clean close between messages", [](LoopbackServer& peer) { peer.close(); }},
        {"close in the middle of a header", [](LoopbackServer& peer) { peer.close_mid_header(); }},
        {"close in the middle of a payload",
         [](LoopbackServer& peer) { peer.close_mid_payload(); }},
        {"reset between messages", [](LoopbackServer& peer) { peer.reset(); }},
    };
    const std::vector<SentMessage> before_end = {numbered_message(1), numbered_message(2)};
    for (const PeerEndCase& test_case : cases) {
        protocol::session_close();
        protocol::session_release();
        platform::clear_error();
        // expect_quiet_end_after wants this flag at 1, so a value left by the previous case would
        // satisfy the check without the receiver having done anything.
        protocol::connection_closed.store(0);
        LoopbackServer peer;
        ASSERT_TRUE(open_session_to(peer.port()));
        for (const SentMessage& message : before_end) {
            peer.send_packet(message.type, message.parameter, message.payload);
        }
        // Only once they are in: a reset may discard bytes the peer had not yet sent.
        ASSERT_TRUE(eventually([&] { return session().message_ready.count() == 2; }))
            << test_case.name;
        test_case.end(peer);
        // The half header or half payload must not show up as a message, so the same two messages
        // are expected in every case.
        expect_quiet_end_after(before_end, test_case.name);
    }
}

TEST_F(ReceiverTest, AFloodWaitsForTheConsumerAndLosesNothing) {
    constexpr std::uint32_t FLOOD = 200;
    for (std::uint32_t i = 0; i < FLOOD; ++i) send(numbered_message(i));
    // The consumer takes nothing: the queue fills to its 19 and the receiver waits for room.
    ASSERT_TRUE(eventually([&] { return queue_is_full(); }));
    for (std::uint32_t i = 0; i < FLOOD; ++i) {
        expect_received(numbered_message(i), next_message(), "message " + std::to_string(i));
        // Without this stop, each further missing message would cost the full PEER_BOUND_MS, up to
        // 200 times over.
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(protocol::connection_closed.load(), 0);
    EXPECT_EQ(platform::error_text(), "");
}

TEST_F(ReceiverTest, ClosingTheSessionFreesAReceiverWaitingForRoom) {
    // Far more messages than the queue holds, so the receiver still has some to deliver when the
    // queue is full.
    for (std::uint32_t i = 0; i < 100; ++i) send(numbered_message(i));
    ASSERT_TRUE(eventually([&] { return queue_is_full(); }));

    const auto started = std::chrono::steady_clock::now();
    // The receiver is waiting for room that no consumer will make, so the close itself has to wake
    // it and see it end.
    protocol::session_close();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, std::chrono::milliseconds(PEER_BOUND_MS));
    EXPECT_FALSE(session().receiver_thread.started());
    // The queue and its semaphore must both be empty; a count without a message would wake the
    // next consumer for nothing.
    EXPECT_FALSE(protocol::queue_has_message());
    EXPECT_EQ(session().message_ready.count(), 0);
    EXPECT_EQ(platform::error_text(), "");
}

TEST_F(ReceiverTest, TheNextSessionStartsWithNothingLeftFromTheLastOne) {
    for (std::uint32_t i = 0; i < 3; ++i) send(numbered_message(i));
    server.close();
    ASSERT_TRUE(wait_for_receiver_end());
    protocol::session_close();  // three messages and the final wake-up were never taken
    protocol::session_release();

    LoopbackServer next_server;
    ASSERT_TRUE(open_session_to(next_server.port()));
    // Parameter 77 is none of the 0 to 2 used above, so a message left from the last session
    // cannot pass for this one.
    const SentMessage first_of_next = {protocol::SCREEN_LIST, 77, {0, 0, 0, 9, 'Z', 0}};
    next_server.send_packet(first_of_next.type, first_of_next.parameter, first_of_next.payload);
    expect_received(first_of_next, next_message(), "first message of the next session");
}

TEST_F(ReceiverTest, AWaitWithATimeLimitRunsOutWhenThePeerIsSilent) {
    bool timed_out = false;
    EXPECT_FALSE(protocol::wait_message_for(20, timed_out).has_value());
    // The empty result alone could also mean that the connection ended; timed_out and the flag
    // below tell the two apart.
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(protocol::connection_closed.load(), 0);
}

}  // namespace
}  // namespace varnel::test
