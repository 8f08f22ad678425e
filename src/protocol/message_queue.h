// Bounded ring from the receiver thread to the main thread; holds at most 19 messages.
#pragma once

#include <functional>
#include <optional>

#include "platform/wait.h"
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
// A reply interrupt, when one is set, may end it early (none, timed_out set).
std::optional<Message> wait_message_for(int timeout_ms, bool& timed_out);

// What may cut short the waits for the relay's and the server's first replies (a user who gives
// up on a server that accepted the connection and says nothing): each time `interrupt` is
// signalled `cancelled` is asked, and must take what signalled it; true ends the wait.
struct ReplyInterrupt {
    platform::Waitable* interrupt = nullptr;
    std::function<bool()> cancelled;
};
// Main thread; {} removes it. Setting one clears reply_wait_cancelled.
void set_reply_interrupt(ReplyInterrupt interrupt);
// True once a wait has ended because `cancelled` said so.
bool reply_wait_cancelled();
// Waits on {message_ready, receiver end} as wait_message_for does, taking nothing: the index of
// the one that woke it, or -1 for the time-out and for the interrupt.
int wait_for_reply(int timeout_ms);

// Frees every queued message.
void queue_clear();

// The Session's use. queue_close wakes a push that waits for room and makes every push from
// then on fail at once; queue_open lets pushes wait for room again. Any thread.
void queue_close();
void queue_open();

}  // namespace varnel::protocol
