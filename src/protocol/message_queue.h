// Bounded ring from the receiver thread to the main thread; holds at most 19 messages.
#pragma once

#include <optional>

#include "protocol/wire.h"

namespace varnel::protocol {

inline constexpr int QUEUE_SLOTS = 20;  // one always stays free
inline constexpr int QUEUE_CAPACITY = QUEUE_SLOTS - 1;

// Receiver thread only, while a Session is open. Queues the message and releases the Session's
// message_ready. When the queue is full it waits for the main thread to take one (so nothing
// received is ever lost, and TCP slows the server down meanwhile) unless the queue is closed:
// then it returns 1 and drops the message.
int queue_push(Message message);

// Main thread. The oldest message, or none when the queue is empty.
std::optional<Message> queue_pop();

// Main thread. True while a message is queued; takes nothing.
bool queue_has_message();

// Main thread. A copy of the oldest message, which stays queued; none when the queue is empty.
std::optional<Message> queue_peek();

// Main thread. Waits on message_ready without a time limit, then queue_pop. None means the
// wake-up carried no message: the receiver thread has ended (and every later call gives none
// at once, as long as the Session stays open).
std::optional<Message> wait_message();

// As wait_message, but gives up after timeout_ms; timed_out tells the two kinds of none apart.
std::optional<Message> wait_message_for(int timeout_ms, bool& timed_out);

// Frees every queued message.
void queue_clear();

// The Session's use. queue_close wakes a push that waits for room and makes every push from
// then on fail at once; queue_open lets pushes wait for room again. Any thread.
void queue_close();
void queue_open();

}  // namespace varnel::protocol
