// One line per event on standard error, for the operator of the agent or the relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ip_address.h"

namespace varnel::agent {

// Writes "<program>: <text>" and a newline in one write, so lines from several threads do not
// mix. Callers never pass a password or anything derived from one.
void log_line(std::string_view text);
void set_log_program_name(std::string_view name);

// Text from outside (a host name a client sent) made safe for a log line: every byte but
// printable ASCII becomes \xNN, and a backslash \\, so nothing can fake or break a line.
std::string printable_text(std::string_view text);

// "127.0.0.1:40312" or "[::1]:40312"; a carried IPv4 address shows as the IPv4 address.
std::string endpoint_text(const platform::IpAddress& address, std::uint16_t port);

}  // namespace varnel::agent
