// Where the program goes once its console is ready: the server browser or a connection.
#pragma once

#include <string>
#include <string_view>

#include "shell/saved_servers.h"

namespace varnel::shell {

// The server browser; with a host it asks for the password and connects to that host. The saved
// servers are listed with those SLP finds, each marked "(saved)" and listed once even when SLP
// finds it too (saved_rows.h).
void hand_over_to_browser(const char* host, const SavedServers& saved);

// A connection to the server text "host[:port]" with the password, straight away. The password
// stays its caller's, who wipes it.
void hand_over_to_connection(const std::string& server_text, std::string_view password);

}  // namespace varnel::shell
