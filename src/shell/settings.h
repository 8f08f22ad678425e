// Program-wide settings taken from the command line, read by the connection and the session.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::shell {

// Room for 127 characters of "host[:port]" and the terminating NUL.
constexpr std::size_t RELAY_TEXT_SIZE = 128;

struct Settings {
    char relay_text[RELAY_TEXT_SIZE] = {};  // empty: no relay
    int spx_flag = 0;                       // the relay reaches the server over SPX
    int sync_flag = 0;                      // sessions start in screen sync mode
    int reconnect_flag = 0;                 // a dropped link is connected again, not the end
    std::string record_path;                // empty: no recording
    std::string tls_ca_file;                // empty: server keys are trusted by the user, one by one
    bool require_tls = false;               // --tls require: no session in the clear
    bool allow_plain = false;               // a saved server's AllowPlain yes: the clear without asking
    int connect_timeout_seconds = 15;       // a connect not done by then has timed out
    std::string screen_name;                // --screen, or a saved Screen: the first screen to watch
};

Settings& settings();

}  // namespace varnel::shell
