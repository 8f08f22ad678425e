// Shows the title bar and a connection error in the message box on the real terminal, waits for
// Enter and gives the terminal back; the end-to-end tests read its screen through tmux.
#include "platform/console.h"
#include "platform/error_slot.h"
#include "platform/terminal/terminal_console.h"
#include "shell/console_surface.h"

int main() {
    using namespace varnel;
    platform::install_console(platform::make_terminal_console());
    shell::prepare_console();
    shell::clear_screen(shell::ATTR_SCREEN);
    shell::draw_title_bar();
    platform::console().set_title("Varnel");
    platform::set_error("Connection refused (10061)");
    shell::show_error_box();
    platform::console().restore();
    return 0;
}
