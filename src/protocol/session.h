// The one open connection: its socket, receiver thread, message semaphore and server texts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/event.h"
#include "platform/ip_address.h"
#include "platform/semaphore.h"
#include "platform/socket.h"
#include "platform/stream.h"
#include "platform/thread.h"

namespace varnel::protocol {

// One count per queued Message plus the receiver thread's final wake-up.
inline constexpr int MESSAGE_READY_MAXIMUM = 20;

struct Session {
    platform::Semaphore message_ready{0, MESSAGE_READY_MAXIMUM};
    // Connected by open_connection; session_open hands it to the stream.
    platform::Socket socket;
    // The address open_connection reached (the relay's, when one is in use): the known-servers
    // file ties a server's key to it.
    platform::IpAddress connected_address;
    platform::Thread receiver_thread;
    // Set before session_open when TLS is taken where offered: the receiver then stops after an
    // offering greeting, before the bytes of the handshake, until `tls_decided` is set.
    bool take_tls_offer = false;
    // The same for a relay's offer, in its PROXY_READY.
    bool take_relay_tls_offer = false;
    platform::Event tls_decided;
    // What the session reads and writes: plain, then private once TLS has started.
    std::shared_ptr<platform::Stream> stream;  // under stream_lock; see session_stream()
    std::mutex stream_lock;
    std::optional<std::string> server_name;   // first text of SERVER_INFO
    std::optional<std::string> server_extra;  // second text, kept but never shown
    // The peer's first bytes (at most FIRST_BYTES_KEPT), so that a login that fails can say what
    // answered when it was no console server. Written once by the receiver, under the lock.
    std::string first_bytes;
    std::mutex first_bytes_lock;
};

inline constexpr std::size_t FIRST_BYTES_KEPT = 64;

// The program's one Session, or null outside a connection. Main thread creates and releases it;
// the receiver thread and a pop-up thread use it in between.
Session* current_session();
Session& session_create();
void session_release();

// Set by the receiver thread when it ends, before its final wake-up; cleared by the relay
// exchange before PROXY_CONNECT.
extern std::atomic<int> connection_closed;

// Starts the receiver thread on the connected socket.
void session_open();

// The stream of the open session, or null; safe from any thread.
std::shared_ptr<platform::Stream> session_stream();
// Puts the private stream in place of the plain one (main thread, receiver stopped).
void session_replace_stream(std::shared_ptr<platform::Stream> stream);

// Shuts the socket down (waking the receiver), waits for the receiver thread, empties the
// queue and drops the server texts. The record itself stays until session_release. Main thread.
void session_close();

}  // namespace varnel::protocol
