// The servers the user chose to reach in the clear: a `plain` line in the known-servers file for
// the host and port as typed and the address the connection went to. A server on record as plain
// is logged in to without asking; any other server that offers no TLS is asked about first.
#pragma once

#include <string>
#include <string_view>

namespace varnel::protocol {

// True when the file holds a plain line for this endpoint ("host:port") and address.
bool is_remembered_plain(const std::string& known_servers_file, std::string_view endpoint, std::string_view address);

// Appends the plain line. False with the reason in words.
bool remember_plain_server(const std::string& known_servers_file, std::string_view endpoint, std::string_view address,
                           std::string& error);

}  // namespace varnel::protocol
