// The Session's life: created, opened with its receiver thread, closed, released.
#include "protocol/session.h"

#include <memory>

#include "platform/check.h"
#include "protocol/message_queue.h"
#include "protocol/receiver.h"

namespace varnel::protocol {
namespace {

std::unique_ptr<Session> owned_session;       // main thread only
std::atomic<Session*> open_session{nullptr};  // what the other threads read

}  // namespace

std::atomic<int> connection_closed{0};

Session* current_session() { return open_session.load(); }

Session& session_create() {
    VARNEL_CHECK(owned_session == nullptr && "one Session at a time");
    owned_session = std::make_unique<Session>();
    open_session.store(owned_session.get());
    return *owned_session;
}

void session_release() {
    if (owned_session == nullptr) return;
    VARNEL_CHECK(!owned_session->receiver_thread.started() && "session_close before session_release");
    open_session.store(nullptr);
    owned_session.reset();
}

void session_open() {
    Session* session = current_session();
    VARNEL_CHECK(session != nullptr && session->socket.valid() && "open_connection first");
    session_replace_stream(platform::make_plain_stream(std::move(session->socket)));
    session->tls_decided.reset();
    session->server_name.reset();
    session->server_extra.reset();
    queue_open();
    session->receiver_thread = platform::Thread::start([session] { receive_loop(*session); });
}

std::shared_ptr<platform::Stream> session_stream() {
    Session* session = current_session();
    if (session == nullptr) return nullptr;
    std::lock_guard lock(session->stream_lock);
    return session->stream;
}

void session_replace_stream(std::shared_ptr<platform::Stream> stream) {
    Session* session = current_session();
    std::lock_guard lock(session->stream_lock);
    session->stream = std::move(stream);
}

void session_close() {
    Session* session = current_session();
    if (session == nullptr) return;
    // Closing the queue frees a receiver that waits for room; shutting down first wakes one
    // blocked in poll or recv, which closing the descriptor alone does not do on Linux.
    queue_close();
    std::shared_ptr<platform::Stream> stream = session_stream();
    if (stream) stream->shutdown_both();
    session->tls_decided.set();  // a receiver waiting for the TLS decision goes on, to its end
    session->receiver_thread = platform::Thread();  // joins the old one
    session_replace_stream(nullptr);
    session->socket.close();
    queue_clear();
    // The final wake-up may be left over; the next Session must start from no count at all.
    while (session->message_ready.try_acquire()) {
    }
    session->server_name.reset();
    session->server_extra.reset();
}

}  // namespace varnel::protocol
