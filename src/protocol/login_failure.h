// What a failed login says beyond "Authorization failure": whether the peer is a console server
// at all, judged by the first bytes it sent.
#pragma once

#include <optional>
#include <string>

namespace varnel::protocol {

// "HOST:PORT is not a console server (it sent "...")", or "(it did not answer)" when it sent
// nothing; none when its first bytes are a console server's (or a relay's) greeting, so that the
// login failed later. What it sent is quoted with every byte outside printable ASCII as \xNN:
// nothing from the peer reaches a terminal as a control. `address` is "HOST:PORT".
std::optional<std::string> not_a_console_server(const std::string& address, const std::string& first_bytes);

// The same for the current session's first bytes. Any thread.
std::optional<std::string> current_peer_not_a_console_server(const std::string& address);

}  // namespace varnel::protocol
