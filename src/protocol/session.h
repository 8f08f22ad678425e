// The one open connection: its socket, receiver thread, message semaphore and server texts.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/semaphore.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace varnel::protocol {

// One count per queued Message plus the receiver thread's final wake-up.
inline constexpr int MESSAGE_READY_MAXIMUM = 20;

struct Session {
    platform::Semaphore message_ready{0, MESSAGE_READY_MAXIMUM};
    platform::Socket socket;
    platform::Thread receiver_thread;
    std::optional<std::string> server_name;   // first text of SERVER_INFO
    std::optional<std::string> server_extra;  // second text, kept but never shown
};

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

// Shuts the socket down (waking the receiver), waits for the receiver thread, empties the
// queue and drops the server texts. The record itself stays until session_release. Main thread.
void session_close();

}  // namespace varnel::protocol
