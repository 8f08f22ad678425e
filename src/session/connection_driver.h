// One connection from its first step to its last: endpoint, connection, relay, login, session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tls_upgrade.h"
#include "session/reconnect_delays.h"

namespace varnel::session {

// Where to connect and with what: everything a connection itself needs, for the first one and
// for every one made again after a dropped link.
struct ConnectionRequest {
    std::string server_text;  // "host[:port]"
    std::uint16_t port = 0;   // host byte order; used when server_text has none, 0 for none given
    // Stays its caller's: nothing here keeps a copy of it. None fails the login.
    std::optional<std::string_view> password;
    std::string relay_text;  // "host[:port]" of the relay; empty when none is used
    int spx_flag = 0;        // the relay reaches the server over SPX
    // The server said it offers TLS (the browser learned so from its announcement), so a
    // greeting without the offer is refused at the first login, before anything answers it.
    bool tls_announced = false;
    // The screen the first session starts on, by its name (byte for byte); empty, or a name the
    // server does not list: the server's active screen. Reconnects keep the screen watched last.
    std::string screen_name;
};

// How the driver behaves around the connections, from the command line and the shell, which
// sit above this layer.
struct ConnectionSettings {
    int sync_flag = 0;  // the session starts in sync mode
    // How long a connect may take before it counts as timed out; Escape gives up sooner.
    int connect_timeout_ms = 15000;
    // Shows the error slot to the user, then clears it; does nothing when the slot is empty.
    // The driver calls it exactly once on every path out.
    std::function<void()> show_error_box;
    // A link that drops under a running session is connected again, logged in again with the
    // same password and the same screen started, until that works, the user gives up or the
    // password is refused.
    int reconnect_flag = 0;
    ReconnectDelays reconnect_delays;
    // A server that offers TLS is reached through it; its key is checked against this CA file
    // (and the host name) when one is given, else against the keys the user trusted before.
    std::string tls_ca_file;
    // A server that offers no TLS is never used in the clear (--tls require, TLS require). A CA
    // file implies it.
    bool require_tls = false;
    // A server that offers no TLS is used in the clear without asking (a saved server's
    // AllowPlain yes).
    bool allow_plain = false;
    // Asks the user whether to go on in the clear with a server that offers no TLS, before the
    // login answer is sent; unset: such servers are refused unless allowed or on record.
    std::function<protocol::PlainAnswer(const protocol::PlainQuestion&)> ask_about_plain;
    // Says once that a session runs in the clear when nobody was asked (a plain line on record,
    // or allow_plain), given the server's "host:port"; unset: nothing is said beyond the title.
    std::function<void(const std::string& endpoint)> tell_not_private;
    // Tells the lines of the known-servers file that could not be read ("FILE line N: why"),
    // each once a run; they stay in the file and are never trusted. Unset: nobody is told.
    std::function<void(const std::vector<std::string>& problems)> tell_file_problems;
    // Tells that the first session opened on the active screen because the server lists no
    // screen of the request's name (given), once the login has passed. Unset: nobody is told.
    std::function<void(const std::string& name)> tell_screen_missing;
    // Asks the user about an unknown key and tells about a changed one; unset: unknown keys
    // are refused.
    std::function<bool(const protocol::KeyQuestion&)> ask_about_key;
    // A reconnect in the clear met a changed server (why): true when the user typed the
    // password (given) again. Unset: such a server is refused.
    std::function<bool(const std::string& why, std::string_view password)> confirm_changed_server;
};

// Connects as the request says, logs in and runs the session until the connection ends.
// Returns 0 when the session ran, whatever ended it; 1 when it never began (the user's Escape
// while connecting included, which shows no message), or the relay exchange's own nonzero result. Main thread; blocks for the whole session, reconnections
// included.
int connect_and_run(const ConnectionRequest& request, const ConnectionSettings& settings);

}  // namespace varnel::session
