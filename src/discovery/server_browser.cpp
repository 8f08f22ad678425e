// The server browser: one list box over the discovery passes, and the dialogs that lead to a session.
#include "discovery/server_browser.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/key_event.h"
#include "platform/secret.h"
#include "protocol/connection.h"
#include "protocol/known_servers.h"
#include "widgets/console_style.h"
#include "widgets/exit_confirmation.h"
#include "widgets/input_box.h"
#include "widgets/list_box.h"

namespace varnel::discovery {
namespace {

constexpr const char* PASSWORD_PROMPT = " Password: ";
constexpr const char* HOST_PROMPT = " Enter hostname or IP address: ";

// Marks a server whose key the user trusted before: the check mark of the console's code page.
constexpr char KEY_REMEMBERED_MARK = static_cast<char>(251);
// Marks a server that said it offers TLS: letters, which read the same in every code page.
constexpr std::string_view TLS_MARK = "TLS";
// The keys of an empty list, shown inside it.
constexpr const char* EMPTY_LIST_LINES[] = {
    "No servers found",
    "",
    "Insert      type a host",
    "F5, Ctrl-R  search again",
    "Escape      leave",
};
constexpr std::uint8_t CTRL_R = 0x12;

// The one owner of a typed password: it is wiped when the attempt that used it is over. The box
// names the server it is for.
std::optional<platform::SecretText> ask_password(std::string_view server) {
    return widgets::input_box(PASSWORD_PROMPT, 16, 10, 32, true, server);
}

bool asks_to_search_again(const platform::KeyEvent& key) {
    return key.virtual_key == platform::VK_F5 || static_cast<std::uint8_t>(key.ascii_char) == CTRL_R;
}

// "NAME    10.0.0.5:2034 TLS", then the check mark of a remembered key: the address to the right
// where the row has room for it, the marks after it; the marks alone beside the name where only
// they fit, so that a long name never hides them; the name alone otherwise, as it always fits.
std::string list_row(std::string_view name, const ServerRecord& record, bool key_remembered, std::size_t room) {
    std::string marks;
    if (record.offers_tls) marks += std::string(" ") + std::string(TLS_MARK);
    if (key_remembered) marks += std::string(" ") + KEY_REMEMBERED_MARK;
    std::string right = record.address;
    if (record.port != 0) right += ":" + std::to_string(record.port);
    right += marks;
    if (name.size() + 1 + right.size() > room) right = marks;
    if (right.empty() || name.size() + right.size() > room) return std::string(name);
    return std::string(name) + std::string(room - name.size() - right.size(), ' ') + right;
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
        for (;;) {
            discover();
            if (key_loop()) continue;
            if (confirm_exit()) return;
        }
    }

private:
    void blank_screen() {
        hooks_.clear_screen(widgets::ATTR_SCREEN);
        hooks_.draw_title_bar();
    }

    void redraw() {
        blank_screen();
        draw_list();
    }

    // An empty list says so, and which keys lead on from it.
    void draw_list() {
        widgets::list_box_draw(list_);
        if (!list_.items.empty()) return;
        int row = list_.row + 1;
        for (const char* line : EMPTY_LIST_LINES) platform::write_text(platform::console(), {list_.column + 3, row++}, line);
    }

    // The rows shown, one per name of the pass, in its order: the name keeps its place at the
    // start, so type-ahead finds it as before.
    void take_items() {
        const protocol::KnownServers known = protocol::load_known_servers(protocol::known_servers_path());
        const std::size_t room = list_.width - 4;
        rows_.clear();
        for (const char* name : state_.server_names) {
            const ServerRecord* record = find_record(name);
            const bool remembered =
                record && protocol::is_known_server(known, protocol::known_server_endpoint(
                                                               record->address, record->port != 0 ? record->port
                                                                                                  : protocol::DEFAULT_SERVER_PORT));
            rows_.push_back(record ? list_row(name, *record, remembered, room) : std::string(name));
        }
        list_.items.assign(rows_.begin(), rows_.end());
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
        draw_list();
    }

    const ServerRecord* find_record(const char* name) const {
        return static_cast<const ServerRecord*>(state_.directory->find(state_.directory->impl, name));
    }

    // True when the user asked for a new search, false when they left the list.
    bool key_loop() {
        bool search_again = false;
        const auto on_press = [this, &search_again](const platform::KeyEvent& key) {
            if (asks_to_search_again(key)) {
                search_again = true;
                return false;
            }
            switch (widgets::list_box_key(list_, key)) {
            case widgets::LIST_CANCEL: return false;
            case widgets::LIST_INSERT: connect_to_typed_host(); break;
            case widgets::LIST_CHOSEN: connect_to_selected(); break;
            default:
                if (list_.items.empty()) draw_list();  // a redrawn empty box keeps its keys
                break;
            }
            return true;
        };
        while (platform::read_key_presses(platform::console(), on_press)) {
        }
        return search_again;
    }

    // The password box goes before connecting: a message box about the attempt is drawn over
    // the list, never over half of the box.
    void connect_to_typed_host() {
        std::optional<std::string> host = ask_host();
        redraw();
        if (host) {
            const std::optional<platform::SecretText> password = ask_password(*host);
            if (password) {
                redraw();
                if (hooks_.connect(*host, password->view(), 0, false) == 0) redraw();
            }
        }
        after_connecting();
    }

    void connect_to_selected() {
        const char* name = state_.server_names[list_.selected];
        const auto ask = [this, name]() {
            std::optional<platform::SecretText> password = ask_password(name);
            redraw();
            return password;
        };
        if (!hooks_.connect_row || !hooks_.connect_row(name, ask)) {
            const std::optional<platform::SecretText> password = ask();
            const ServerRecord* record = find_record(name);
            if (password && record) hooks_.connect(record->address, password->view(), record->port, record->offers_tls);
        }
        list_.typeahead.clear();
        after_connecting();
    }

    // A key trusted during the session shows its mark at once, not after the next search.
    void after_connecting() {
        take_items();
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
    std::vector<std::string> rows_;  // what the list shows; its items point into them
    widgets::ListBox list_;
};

}  // namespace

void run_browser(const char* host, const ServiceLookup& lookup, const BrowserHooks& hooks) {
    hooks.clear_screen(widgets::ATTR_SCREEN);
    hooks.draw_title_bar();
    if (host) {
        const std::optional<platform::SecretText> password = ask_password(host);
        if (password) {
            hooks.clear_screen(widgets::ATTR_SCREEN);
            hooks.draw_title_bar();
            hooks.connect(host, password->view(), 0, false);
        }
        return;
    }
    Browser(lookup, hooks).run();
}

}  // namespace varnel::discovery
