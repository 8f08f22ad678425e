// The screen menu and the exit dialog, each on a pop-up thread while the main thread waits.
#include "session/loop_state.h"
#include "session/popups.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "protocol/session.h"
#include "session/outgoing.h"
#include "session/screen_list.h"
#include "session/screen_update.h"
#include "widgets/exit_confirmation.h"
#include "widgets/list_box.h"

namespace varnel::session {
namespace {

using widgets::ListBox;
using widgets::ListResult;

constexpr int SESSION_EXIT_DIALOG_ROW = 8;

enum class PopupStep { stay_open, close };

protocol::Session& session() { return *protocol::current_session(); }

void give_console_back() { loop_state().wait_count.store(WAIT_WITH_CONSOLE); }

// Reads the console until an answer closes the pop-up or the connection ends (then without an
// answer). Every repetition of a key event is handed on, even after one of them has closed it.
void run_popup_input(ListBox& list, const std::function<PopupStep(ListResult)>& on_result) {
    platform::Console& console = platform::console();
    constexpr int CONSOLE_INPUT = 0;
    for (;;) {
        if (platform::wait_any({&console.input_waitable(), &session().receiver_thread.ended()}) != CONSOLE_INPUT) {
            return;
        }
        bool closing = false;
        platform::read_key_presses(console, [&](const platform::KeyEvent& key) {
            if (on_result(widgets::list_box_key(list, key)) == PopupStep::close) closing = true;
            return true;
        });
        if (closing) return;
    }
}

// A copy of the screen names, so the menu owns what it shows.
std::vector<std::string> screen_names() {
    std::vector<std::string> names;
    for (const ScreenEntry& entry : screen_list().entries) names.push_back(entry.name.value_or(""));
    return names;
}

// The entry the user picked. The list cannot change while the menu is open, since the main
// thread is blocked, so the index still names the picked entry; it is looked up by name only
// should that ever not hold.
int picked_screen(const std::vector<std::string>& names, std::uint32_t selected) {
    const auto& entries = screen_list().entries;
    if (selected < entries.size() && entries[selected].name.value_or("") == names[selected]) {
        return static_cast<int>(selected);
    }
    return screen_index_by_name(names[selected]);
}

void screen_menu() {
    // Read without screen_lock: the main thread, its only other user, is blocked.
    const std::vector<std::string> names = screen_names();
    const std::optional<std::uint32_t> opened_on = current_screen_id();

    ListBox list{.title = "  Choose a screen", .column = 20, .row = 8, .width = 40, .height = 10};
    list.items.assign(names.begin(), names.end());
    widgets::list_box_draw(list);

    run_popup_input(list, [&](ListResult result) {
        if (result == widgets::LIST_CANCEL) {
            give_console_back();
            std::lock_guard lock(screen_list().screen_lock);
            select_screen(opened_on ? screen_index_of(*opened_on) : NO_SCREEN);
            return PopupStep::close;
        }
        if (result == widgets::LIST_CHOSEN) {
            std::lock_guard lock(screen_list().screen_lock);
            const int picked = picked_screen(names, list.selected);
            give_console_back();
            select_screen(picked);
            return PopupStep::close;
        }
        return PopupStep::stay_open;
    });
}

void session_exit_dialog() {
    ListBox list = widgets::exit_list_box(SESSION_EXIT_DIALOG_ROW);
    widgets::list_box_draw(list);

    run_popup_input(list, [&](ListResult result) {
        const bool chosen = result == widgets::LIST_CHOSEN;
        if (chosen && list.selected == widgets::EXIT_CHOICE_YES) {
            // The wait count stays at 2: the session is being left and no longer reads the console.
            widgets::exit_confirmed.store(1);
            return PopupStep::close;
        }
        if (result == widgets::LIST_CANCEL || chosen) {
            give_console_back();
            std::lock_guard lock(screen_list().screen_lock);
            if (screen_list().current != NO_SCREEN) select_screen(screen_list().current);
            return PopupStep::close;
        }
        return PopupStep::stay_open;
    });
}

// Runs the pop-up on a thread of its own and waits for it to end. Should no thread start, the
// pop-up is not shown and the session goes on as before rather than waiting for ever.
void start_popup(void (*procedure)()) {
    LoopState& loop = loop_state();
    loop.wait_count.store(WAIT_WITHOUT_CONSOLE);
    note_console_drawn_over();
    try {
        loop.popup_thread = platform::Thread::start(procedure);
    } catch (const std::system_error&) {
        give_console_back();
        return;
    }
    platform::wait_any({&loop.popup_thread.ended()});
    loop.popup_thread.join();
}

// The pop-up's cells stay on the console until something paints over them; the next update may
// be long in coming, so the last image is painted again at once.
void repaint_after_popup() {
    if (loop_state().wait_count.load() == WAIT_WITH_CONSOLE) repaint_screen();
}

}  // namespace

void open_screen_menu() {
    start_popup(screen_menu);
    const auto watched = current_screen_id();
    if (loop_state().sync_mode.load() == 1 && watched) outgoing().screen_activate(*watched);
    repaint_after_popup();
}

void open_exit_dialog() {
    widgets::exit_confirmed.store(0);
    start_popup(session_exit_dialog);
    if (widgets::exit_confirmed.load() == 1) {
        // The receiver thread then ends quietly, and the session loop with it.
        if (auto stream = protocol::session_stream()) stream->shutdown_both();
        return;
    }
    repaint_after_popup();
}

}  // namespace varnel::session
