// The server browser: one list box over the discovery passes, and the dialogs that lead to a session.
#include "discovery/server_browser.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/key_event.h"
#include "platform/secret.h"
#include "widgets/console_style.h"
#include "widgets/exit_confirmation.h"
#include "widgets/input_box.h"
#include "widgets/list_box.h"

namespace varnel::discovery {
namespace {

constexpr const char* PASSWORD_PROMPT = " Password: ";
constexpr const char* HOST_PROMPT = " Enter hostname or IP address: ";

// The one owner of a typed password: it is wiped when the attempt that used it is over.
std::optional<platform::SecretText> ask_password() {
    return widgets::input_box(PASSWORD_PROMPT, 16, 10, 32, true);
}

std::optional<std::string> ask_host() {
    std::optional<platform::SecretText> typed = widgets::input_box(HOST_PROMPT, 3, 10, 40, false);
    if (!typed) return std::nullopt;
    return std::string(typed->view());
}

class Browser {
public:
    Browser(const ServiceLookup& lookup, const BrowserHooks& hooks) : lookup_(lookup), hooks_(hooks) {
        list_.title = "  Available servers";
        list_.column = 20;
        list_.row = 8;
        list_.width = 40;
        list_.height = 10;
    }

    void run() {
        do {
            discover();
            key_loop();
        } while (!confirm_exit());
    }

private:
    void blank_screen() {
        hooks_.clear_screen(widgets::ATTR_SCREEN);
        hooks_.draw_title_bar();
    }

    void redraw() {
        blank_screen();
        widgets::list_box_draw(list_);
    }

    // The names point into the pass's directory, which stays until the next pass begins.
    void take_items() {
        list_.items.assign(state_.server_names.begin(), state_.server_names.end());
        const auto count = static_cast<std::uint32_t>(list_.items.size());
        if (count == 0) {
            list_.first_visible = 0;
            list_.selected = 0;
            return;
        }
        list_.first_visible = std::min(list_.first_visible, count - 1);
        list_.selected = std::min(list_.selected, count - 1);
    }

    void discover() {
        list_.typeahead.clear();
        // The old names go before the directory they point into does.
        list_.items.clear();
        blank_screen();
        collect_servers(state_, lookup_);
        take_items();
        widgets::list_box_draw(list_);
    }

    void key_loop() {
        const auto on_press = [this](const platform::KeyEvent& key) {
            switch (widgets::list_box_key(list_, key)) {
            case widgets::LIST_CANCEL: return false;
            case widgets::LIST_INSERT: connect_to_typed_host(); break;
            case widgets::LIST_CHOSEN: connect_to_selected(); break;
            default: break;
            }
            return true;
        };
        while (platform::read_key_presses(platform::console(), on_press)) {
        }
    }

    void connect_to_typed_host() {
        std::optional<std::string> host = ask_host();
        redraw();
        if (host) {
            const std::optional<platform::SecretText> password = ask_password();
            if (password && hooks_.connect(*host, password->view(), 0) == 0) redraw();
        }
        redraw();
    }

    void connect_to_selected() {
        const std::optional<platform::SecretText> password = ask_password();
        if (password) {
            const std::string name(list_.items[list_.selected]);
            const auto* record =
                static_cast<const ServerRecord*>(state_.directory->find(state_.directory->impl, name.c_str()));
            if (record) hooks_.connect(record->address, password->view(), record->port);
        }
        list_.typeahead.clear();
        redraw();
    }

    bool confirm_exit() {
        widgets::exit_confirmed = 0;
        blank_screen();
        widgets::exit_dialog();
        return widgets::exit_confirmed.load() == 1;
    }

    const ServiceLookup& lookup_;
    const BrowserHooks& hooks_;
    DiscoveryState state_;
    widgets::ListBox list_;
};

}  // namespace

void run_browser(const char* host, const ServiceLookup& lookup, const BrowserHooks& hooks) {
    hooks.clear_screen(widgets::ATTR_SCREEN);
    hooks.draw_title_bar();
    if (host) {
        const std::optional<platform::SecretText> password = ask_password();
        if (password) hooks.connect(host, password->view(), 0);
        return;
    }
    Browser(lookup, hooks).run();
}

}  // namespace varnel::discovery
