// The connection driver: every step of a connection, and the message box on every way out.
#include "session/connection_driver.h"

#include <system_error>

#include "platform/error_slot.h"
#include "protocol/connection.h"
#include "protocol/login.h"
#include "protocol/session.h"
#include "session/dispatch.h"
#include "session/loop_state.h"
#include "session/screen_list.h"
#include "session/session_loop.h"

namespace varnel::session {
namespace {

int start_screen_list(protocol::Message first_list) {
    screen_list_create();
    return dispatch_message(std::move(first_list));
}

// From the open Session to its close; the receiver thread is running throughout.
int run_open_session(const std::string& server_text, const std::optional<std::string>& password,
                     std::uint16_t port, const ConnectionSettings& settings, bool relay_in_use) {
    if (relay_in_use) {
        int relay_result = protocol::proxy_handshake(server_text, port, settings.spx_flag);
        if (relay_result != 0) return relay_result;
    }
    if (protocol::login(password, relay_in_use, start_screen_list) != 0) return 1;
    session_loop();
    return 0;
}

int run_connection(const std::string& server_text, const std::optional<std::string>& password,
                   std::uint16_t port, const ConnectionSettings& settings,
                   const protocol::Endpoint& endpoint) {
    if (protocol::open_connection(endpoint.address, endpoint.port) != 0) return 1;
    protocol::session_open();
    start_loop_state(settings.sync_flag);
    int result = run_open_session(server_text, password, port, settings, endpoint.relay_in_use);
    protocol::session_close();
    return result;
}

void show_error_box(const ConnectionSettings& settings) {
    if (settings.show_error_box) settings.show_error_box();
}

}  // namespace

int connect_and_run(const std::string& server_text, const std::optional<std::string>& password,
                    std::uint16_t port, const ConnectionSettings& settings) {
    protocol::Endpoint endpoint;
    // Resolution comes first: a name that does not resolve opens and sends nothing.
    if (protocol::select_endpoint(server_text, port, settings.relay_text, endpoint) != 0) {
        show_error_box(settings);
        return 1;
    }
    platform::clear_error();
    int result = 1;
    try {
        protocol::session_create();
        result = run_connection(server_text, password, port, settings, endpoint);
    } catch (const std::system_error& failure) {
        // The system refused a descriptor or a thread: shown like any failure to connect.
        platform::set_error(failure.what());
        protocol::session_close();
    }
    show_error_box(settings);
    protocol::session_release();
    return result;
}

}  // namespace varnel::session
