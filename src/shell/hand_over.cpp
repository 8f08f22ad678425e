// Hand-over targets: the server browser and the connection driver, wired to the shell's console.
#include "shell/hand_over.h"

#include <optional>

#include "discovery/server_browser.h"
#include "platform/secret.h"
#include "session/connection_driver.h"
#include "session/key_question.h"
#include "shell/console_surface.h"
#include "shell/settings.h"

namespace varnel::shell {

void hand_over_to_browser(const char* host) {
    const Settings& current = settings();
    session::ConnectionSettings connection{current.relay_text, current.spx_flag, current.sync_flag,
                                           show_error_box, current.reconnect_flag};
    connection.tls_ca_file = current.tls_ca_file;
    connection.ask_about_key = session::ask_about_server_key;
    connection.confirm_changed_server = session::confirm_changed_server;
    discovery::BrowserHooks hooks;
    hooks.clear_screen = clear_screen;
    hooks.draw_title_bar = draw_title_bar;
    hooks.connect = [&connection](const std::string& server_text,
                                  std::optional<std::string_view> password, std::uint16_t port) {
        return session::connect_and_run(server_text, password, port, connection);
    };
    discovery::run_browser(host, discovery::slp_service_lookup(), hooks);
}

void hand_over_to_connection(const std::string& server_text, std::string_view password) {
    const Settings& current = settings();
    session::ConnectionSettings connection{current.relay_text, current.spx_flag, current.sync_flag,
                                           show_error_box, current.reconnect_flag};
    connection.tls_ca_file = current.tls_ca_file;
    connection.ask_about_key = session::ask_about_server_key;
    connection.confirm_changed_server = session::confirm_changed_server;
    session::connect_and_run(server_text, password, 0, connection);
}

}  // namespace varnel::shell
