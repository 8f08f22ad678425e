// The program's one message ring, with room-waiting pushes and semaphore-counted pops.
#include "protocol/message_queue.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/check.h"
#include "platform/deadline.h"
#include "platform/wait.h"
#include "protocol/session.h"

namespace varnel::protocol {
namespace {

// Both indices name the last slot used, so equal indices mean an empty ring. The first message
// goes into slot 1, not 0.
struct MessageQueue {
    std::mutex queue_lock;  // guards everything below; never held while blocking on anything else
    std::condition_variable room_made;
    std::array<std::optional<Message>, QUEUE_SLOTS> ring;
    int write_index = 0;  // slot of the most recently queued message
    int read_index = 0;   // slot of the most recently taken message
    bool closed = false;
};

MessageQueue& message_queue() {
    static MessageQueue queue;
    return queue;
}

int next_slot(int index) { return (index + 1) % QUEUE_SLOTS; }

// One slot always stays unused, since filling it would make the indices equal and a full ring look
// empty. The ring therefore holds at most QUEUE_SLOTS - 1 messages.
bool full(const MessageQueue& queue) { return next_slot(queue.write_index) == queue.read_index; }

// Turns the result of a wait on {message_ready, receiver end} into a message or none. The
// semaphore comes first, so queued messages are always taken before the end is reported.
std::optional<Message> message_after_wait(int ready_index, bool& timed_out) {
    timed_out = ready_index < 0;
    return timed_out ? std::nullopt : queue_pop();
}

ReplyInterrupt reply_interrupt;  // main thread
bool reply_cancelled = false;    // main thread

// Returns 0 when a message was counted off the semaphore, 1 when the receiver ended or there is
// none, and -1 on a timeout or a cancelled wait. A negative timeout waits without limit.
int wait_for_message_ready(int timeout_ms) {
    Session* session = current_session();
    if (session == nullptr || !session->receiver_thread.started()) return 1;
    platform::Waitable* ready[] = {&session->message_ready, &session->receiver_thread.ended(),
                                   reply_interrupt.interrupt};
    // The interrupt entry may be null here, so only the first two are watched. An unlimited wait
    // thus ignores the interrupt.
    if (reply_interrupt.interrupt == nullptr || timeout_ms < 0) {
        const std::span<platform::Waitable*> watched = std::span(ready).first(2);
        return timeout_ms < 0 ? platform::wait_any(watched) : platform::wait_any_for(watched, timeout_ms);
    }
    // A fixed deadline keeps interrupt wakes that cancel nothing from extending the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const int woken_by = platform::wait_any_for(ready, platform::milliseconds_until(deadline));
        if (woken_by != 2) return woken_by;
        if (reply_interrupt.cancelled && reply_interrupt.cancelled()) {
            // The caller sees -1 as for a timeout; only this flag tells the two apart, until
            // set_reply_interrupt clears it.
            reply_cancelled = true;
            return -1;
        }
    }
}

}  // namespace

// Blocks while the ring is full. Returns 0 once the message is queued, or 1 when the queue is
// closed, and the message is then dropped.
int queue_push(Message message) {
    MessageQueue& queue = message_queue();
    {
        std::unique_lock lock(queue.queue_lock);
        queue.room_made.wait(lock, [&] { return queue.closed || !full(queue); });
        if (queue.closed) return 1;
        queue.write_index = next_slot(queue.write_index);
        queue.ring[queue.write_index] = std::move(message);
    }
    // The count is released only after the message is stored, so a woken reader finds it in the
    // ring.
    Session* session = current_session();
    VARNEL_CHECK(session != nullptr && "messages are queued only while a Session is open");
    // Cannot overflow: at most 19 queued counts plus the receiver's final one.
    const bool released = session->message_ready.release();
    VARNEL_CHECK(released);
    return 0;
}

// Never blocks and leaves the semaphore alone: the caller must already have taken the message's
// count, as the wait functions do.
std::optional<Message> queue_pop() {
    MessageQueue& queue = message_queue();
    std::optional<Message> message;
    {
        std::lock_guard lock(queue.queue_lock);
        if (queue.read_index == queue.write_index) return std::nullopt;
        queue.read_index = next_slot(queue.read_index);
        message = std::move(queue.ring[queue.read_index]);
        // A moved-from optional still holds a value, so the slot is emptied explicitly.
        queue.ring[queue.read_index].reset();
    }
    queue.room_made.notify_one();
    return message;
}

bool queue_has_message() {
    MessageQueue& queue = message_queue();
    std::lock_guard lock(queue.queue_lock);
    return queue.read_index != queue.write_index;
}

// Returns a copy, payload included; the message stays queued and its count untouched.
std::optional<Message> queue_peek() {
    MessageQueue& queue = message_queue();
    std::lock_guard lock(queue.queue_lock);
    if (queue.read_index == queue.write_index) return std::nullopt;
    return queue.ring[next_slot(queue.read_index)];
}

std::optional<Message> wait_message() {
    bool timed_out = false;
    return message_after_wait(wait_for_message_ready(-1), timed_out);
}

std::optional<Message> wait_message_for(int timeout_ms, bool& timed_out) {
    return message_after_wait(wait_for_message_ready(timeout_ms < 0 ? 0 : timeout_ms), timed_out);
}

void set_reply_interrupt(ReplyInterrupt interrupt) {
    reply_interrupt = std::move(interrupt);
    reply_cancelled = false;
}

bool reply_wait_cancelled() { return reply_cancelled; }

// Takes the semaphore's count but not the message, so a result of 0 is to be followed by
// queue_pop, not by another wait.
int wait_for_reply(int timeout_ms) { return wait_for_message_ready(timeout_ms < 0 ? 0 : timeout_ms); }

void queue_clear() {
    while (queue_pop()) {
    }
}

// Every blocked pusher must wake to return 1, hence notify_all. Messages already queued can still
// be popped.
void queue_close() {
    MessageQueue& queue = message_queue();
    {
        std::lock_guard lock(queue.queue_lock);
        queue.closed = true;
    }
    queue.room_made.notify_all();
}

// Messages left from before the close stay in the ring; only queue_clear drops them.
void queue_open() {
    MessageQueue& queue = message_queue();
    std::lock_guard lock(queue.queue_lock);
    queue.closed = false;
}

}  // namespace varnel::protocol
