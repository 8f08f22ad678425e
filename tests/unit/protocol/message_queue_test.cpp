// The message ring on its own: order, capacity, a push that waits for room, and closing.
#include "protocol/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/session.h"
#include "support/loopback_server.h"

namespace varnel::protocol {
namespace {

Message numbered(std::uint32_t parameter) {
    Message message;
    message.type = SCREEN_DELTA;
    message.parameter = parameter;
    return message;
}

// A Session record without a connection: only its semaphore takes part.
class MessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = &session_create();
        queue_open();
    }
    void TearDown() override {
        queue_close();
        queue_clear();
        while (session->message_ready.try_acquire()) {
        }
        session_release();
    }
    Session* session = nullptr;
};

TEST_F(MessageQueueTest, TakesMessagesInTheOrderTheyCameAndCountsEachOne) {
    EXPECT_FALSE(queue_pop().has_value());
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(queue_push(numbered(i)), 0);
    EXPECT_EQ(session->message_ready.count(), 5);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(queue_pop()->parameter, i);
    EXPECT_FALSE(queue_pop().has_value());
    EXPECT_FALSE(queue_has_message());
}

TEST_F(MessageQueueTest, AFullQueueMakesThePushWaitForRoomInsteadOfDropping) {
    constexpr std::uint32_t PUSHED = QUEUE_CAPACITY + 3;
    std::atomic<std::uint32_t> pushed{0};
    std::thread receiver([&] {
        for (std::uint32_t i = 0; i < PUSHED; ++i) {
            if (queue_push(numbered(i)) != 0) return;
            pushed.store(i + 1);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return pushed.load() == QUEUE_CAPACITY; }));
    // The ring holds 19; every message taken lets exactly one more in, in order. Each take
    // first takes its count, as wait_message does.
    for (std::uint32_t i = 0; i < PUSHED; ++i) {
        ASSERT_TRUE(test::eventually([&] { return session->message_ready.try_acquire(); }));
        auto message = queue_pop();
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->parameter, i);
    }
    receiver.join();
    EXPECT_EQ(pushed.load(), PUSHED);
    EXPECT_EQ(session->message_ready.count(), 0);
}

TEST_F(MessageQueueTest, ClosingFreesAPushThatWaitsForRoom) {
    for (std::uint32_t i = 0; i < QUEUE_CAPACITY; ++i) ASSERT_EQ(queue_push(numbered(i)), 0);
    std::atomic<int> result{-1};
    std::thread receiver([&] { result.store(queue_push(numbered(99))); });
    queue_close();
    receiver.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(session->message_ready.count(), QUEUE_CAPACITY);
}

}  // namespace
}  // namespace varnel::protocol
