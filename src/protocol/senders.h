// Sending each client message on the open Session's socket, whole and in order.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/wire.h"

namespace varnel::protocol {

// How long one packet may wait for a server that takes nothing. Once it has passed, the server
// is taken for gone: the send fails with "send: Unknown socket error (10060)" in the error slot
// and the socket is shut down, which ends the receiver thread and with it the session.
inline constexpr int DEFAULT_SEND_TIMEOUT_MS = 30000;
int send_timeout_ms();
void set_send_timeout_ms(int timeout_ms);  // tests make it short

// Each sender builds its packet and hands it to the socket. A failure is not reported to the
// caller: a broken connection is noticed by the receiver thread, and a send that times out ends
// the connection as said above. Main thread or a pop-up thread; safe to call while the receiver
// thread reads the same socket; blocks for at most send_timeout_ms, plus whatever a send on
// the other thread takes. Nothing is sent without an open Session.
void send_auth_response(const Digest& digest);
void send_screen_start(std::uint32_t screen_id);
void send_screen_stop(std::uint32_t screen_id);
void send_screen_activate(std::uint32_t screen_id);
void send_key(std::uint32_t screen_id, std::uint16_t key_code);
void send_screen_ack(std::uint32_t screen_id, std::uint32_t sequence);
// Returns 1, sending nothing, when the host text with its NUL cannot fit in one packet (a cut
// host would send the relay somewhere else); else 0, whatever became of the send. `ask_why`
// asks a relay of this family for the reason should it refuse (see relay_refusal.h).
int send_proxy_connect(std::string_view target_host, std::uint16_t target_port, int spx_flag, bool ask_why = false);

}  // namespace varnel::protocol
