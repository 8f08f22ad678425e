// Hand-over targets: the server browser and the connection driver, wired to the shell's console.
#include "shell/hand_over.h"

#include <optional>
#include <string>

#include "discovery/server_browser.h"
#include "platform/console.h"
#include "platform/error_slot.h"
#include "platform/secret.h"
#include "platform/terminal_safe_text.h"
#include "session/connection_driver.h"
#include "session/key_question.h"
#include "shell/console_surface.h"
#include "shell/saved_rows.h"
#include "shell/script_password.h"
#include "shell/settings.h"

namespace varnel::shell {
namespace {

session::ConnectionRequest request_for(const std::string& server_text, std::uint16_t port,
                                       std::optional<std::string_view> password, bool tls_announced = false) {
    const Settings& current = settings();
    return {.server_text = server_text,
            .port = port,
            .password = password,
            .relay_text = current.relay_text,
            .spx_flag = current.spx_flag,
            .tls_announced = tls_announced,
            .screen_name = current.screen_name};
}

// The message box: the session has opened on the active screen instead.
void tell_screen_missing(const std::string& name) {
    platform::set_error("Showing the active screen");
    // A row of its own: a long name would be cut in the slot's text.
    platform::set_error_detail("The server lists no screen named \"" + platform::terminal_safe_text(name) + "\".");
    show_error_box();
}

// Only where no status line shows the title's "not private": the title alone is not seen on a
// terminal of 25 rows.
void tell_not_private_once(const std::string& endpoint) {
    static bool told = false;
    if (told || platform::console().shows_status_line()) return;
    told = true;
    session::tell_not_private(endpoint);
}

session::ConnectionSettings connection_settings() {
    const Settings& current = settings();
    return {.sync_flag = current.sync_flag,
            .connect_timeout_ms = current.connect_timeout_seconds * 1000,
            .show_error_box = show_error_box,
            .reconnect_flag = current.reconnect_flag,
            .tls_ca_file = current.tls_ca_file,
            .require_tls = current.require_tls || !current.tls_ca_file.empty(),
            .allow_plain = current.allow_plain,
            .ask_about_plain = session::ask_about_plain_server,
            .tell_not_private = tell_not_private_once,
            .tell_file_problems = session::tell_file_problems,
            .tell_screen_missing = tell_screen_missing,
            .ask_about_key = session::ask_about_server_key,
            .confirm_changed_server = session::confirm_changed_server};
}

// A saved server chosen in the browser is reached as `varnel NAME` reaches it: through its relay,
// with its flags, and with its password command's answer instead of the password box.
std::optional<int> connect_saved_row(const SavedServers& saved, std::string_view row,
                                     const std::function<std::optional<platform::SecretText>()>& ask_password) {
    const SavedServer* server = saved_server_of_row(saved, row);
    if (!server) return std::nullopt;
    std::optional<platform::SecretText> password;
    if (server->password_command.empty()) {
        password = ask_password();
        if (!password) return 1;
    } else {
        password.emplace();
        std::string error;
        if (!password_from_command(server->password_command, connection_settings().connect_timeout_ms, *password,
                                   error)) {
            platform::set_error(error);
            show_error_box();
            return 1;
        }
    }
    session::ConnectionRequest request = request_for(server->server_text(), 0, password->view());
    if (!server->relay.empty()) request.relay_text = server->relay;
    if (request.screen_name.empty()) request.screen_name = server->screen;
    session::ConnectionSettings connection = connection_settings();
    if (server->reconnect.value_or(false)) connection.reconnect_flag = 1;
    if (server->sync.value_or(false)) connection.sync_flag = 1;
    if (server->allow_plain.value_or(false)) connection.allow_plain = true;
    if (server->require_tls) connection.require_tls = true;
    return session::connect_and_run(request, connection);
}

}  // namespace

void hand_over_to_browser(const char* host, const SavedServers& saved) {
    const session::ConnectionSettings connection = connection_settings();
    discovery::BrowserHooks hooks;
    hooks.clear_screen = clear_screen;
    hooks.draw_title_bar = draw_title_bar;
    hooks.connect = [&connection](const std::string& server_text, std::optional<std::string_view> password,
                                  std::uint16_t port, bool announced_tls) {
        return session::connect_and_run(request_for(server_text, port, password, announced_tls), connection);
    };
    hooks.connect_row = [&saved](std::string_view name,
                                 const std::function<std::optional<platform::SecretText>()>& ask_password) {
        return connect_saved_row(saved, name, ask_password);
    };
    discovery::run_browser(host, with_saved_servers(discovery::slp_service_lookup(), saved), hooks);
}

void hand_over_to_connection(const std::string& server_text, std::string_view password) {
    session::connect_and_run(request_for(server_text, 0, password), connection_settings());
}

}  // namespace varnel::shell
