// Hand-over targets: the connection driver, and the browser's place until it is built.
#include "shell/hand_over.h"

#include <algorithm>
#include <optional>

#include "platform/error_slot.h"
#include "session/connection_driver.h"
#include "shell/console_surface.h"
#include "shell/settings.h"

namespace varnel::shell {

void hand_over_to_browser(const char*) {
    clear_screen(ATTR_SCREEN);
    draw_title_bar();
    platform::set_error("The server browser is not available in this build");
    show_error_box();
}

void hand_over_to_connection(const std::string& server_text, const std::string& password) {
    const Settings& current = settings();
    session::ConnectionSettings connection{current.relay_text, current.spx_flag, current.sync_flag,
                                           show_error_box};
    std::optional<std::string> password_copy = password;
    session::connect_and_run(server_text, password_copy, 0, connection);
    std::fill(password_copy->begin(), password_copy->end(), '\0');
}

}  // namespace varnel::shell
