// Hot keys and console input in a session: what each action sends for a given screen list, and
// the KEY messages typed keys become, with repeat counts and without a current screen.
#include "session/hot_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/session.h"
#include "session/console_input.h"
#include "session/loop_state.h"
#include "session/outgoing.h"
#include "session/screen_list.h"
#include "support/key_events.h"
#include "support/memory_console_fixture.h"
#include "unit/session/sent_messages.h"

namespace varnel::session {
namespace {

using platform::KeyEvent;

// A Session without a connection and a screen list set directly; every message the session
// would send is recorded as one line, keys included.
class HotKeyTest : public test::MemoryConsoleTest {
protected:
    // The base fixture comes first, then the session and its loop state, and last the hooks that
    // the hot keys and typed keys send through. The hooks capture this fixture, so they are meant
    // to be called only while the test object lives.
    void SetUp() override {
        test::MemoryConsoleTest::SetUp();
        protocol::session_create();
        start_loop_state(0);
        outgoing().screen_activate = [this](std::uint32_t id) { sent.lines.push_back("ACTIVATE " + std::to_string(id)); };
        outgoing().key = [this](std::uint32_t id, std::uint16_t code) {
            char text[32];
            // The code is padded to four digits, so 0x007C is recorded as 007C. The longest
            // possible line, with a ten-digit id, has 19 characters and fits the buffer.
            std::snprintf(text, sizeof text, "KEY %u %04X", id, code);
            sent.lines.push_back(text);
        };
    }
    // The screen list is reached through a function and outlives the test object, so it is emptied
    // here to keep one test's screens out of the next. The session is released before the base
    // fixture is taken down, the reverse of SetUp.
    void TearDown() override {
        screen_list().entries.clear();
        screen_list().current = NO_SCREEN;
        protocol::session_release();
        test::MemoryConsoleTest::TearDown();
    }

    // `current` is a position in `ids`, not an id, or NO_SCREEN. Sync mode is written on every
    // call, so a row never inherits the mode that an earlier row toggled.
    void screens(std::vector<std::uint32_t> ids, int current, int sync = 0) {
        screen_list().entries.clear();
        for (std::uint32_t id : ids) screen_list().entries.push_back({id, "S" + std::to_string(id)});
        screen_list().current = current;
        loop_state().sync_mode.store(sync);
    }

    // Runs the actions and returns what they sent, clearing the record for the next run.
    std::vector<std::string> run(std::vector<int> actions) {
        // A known action returns 1 even when it finds no current screen and sends nothing, so this
        // holds for all rows.
        for (int action : actions) EXPECT_EQ(run_hot_key(action), 1) << action;
        return std::exchange(sent.lines, {});
    }

    test::SentMessages sent;
};

using Lines = std::vector<std::string>;

// `current` and `current_after` are positions in `ids`, while the lines in `sent` name screens by
// id.
struct HotKeyCase {
    const char* name;
    std::vector<std::uint32_t> ids;
    int current;
    int sync;
    std::vector<int> actions;
    Lines sent;
    int current_after;
};

// From position 2 of 3, 7, 9 next wraps to position 0 and gives STOP 9, START 3. With ids 4, 4, 8
// two steps must reach 8: looking the current screen up by its id would find the first 4 again and
// never get past the second. Toggling sends ACTIVATE whether the mode goes on or off.
const HotKeyCase HOT_KEY_CASES[] = {
    {"next goes to the following screen", {3, 7, 9}, 0, 0, {HOTKEY_NEXT}, {"STOP 3", "START 7"}, 1},
    {"next on the last screen wraps to the first", {3, 7, 9}, 2, 0, {HOTKEY_NEXT}, {"STOP 9", "START 3"}, 0},
    {"previous on the first screen wraps to the last", {3, 7, 9}, 0, 0, {HOTKEY_PREVIOUS}, {"STOP 3", "START 9"}, 2},
    {"with one screen next and previous select it again", {5}, 0, 0, {HOTKEY_NEXT, HOTKEY_PREVIOUS},
     {"STOP 5", "START 5", "STOP 5", "START 5"}, 0},
    {"in sync mode next also activates, after the start", {3, 7}, 0, 1, {HOTKEY_NEXT},
     {"STOP 3", "START 7", "ACTIVATE 7"}, 1},
    {"two entries sharing an id do not trap next on the first of them", {4, 4, 8}, 0, 0,
     {HOTKEY_NEXT, HOTKEY_NEXT}, {"STOP 4", "START 4", "STOP 4", "START 8"}, 2},
    {"activate sends the current screen", {3, 7}, 1, 0, {HOTKEY_ACTIVATE}, {"ACTIVATE 7"}, 1},
    {"toggling sync activates and restarts the current screen", {3, 7}, 1, 0, {HOTKEY_TOGGLE_SYNC},
     {"ACTIVATE 7", "STOP 7", "START 7"}, 1},
    {"turning sync off does the same", {3, 7}, 1, 1, {HOTKEY_TOGGLE_SYNC}, {"ACTIVATE 7", "STOP 7", "START 7"}, 1},
    {"without a current screen previous, next and activate do nothing", {3, 7}, NO_SCREEN, 1,
     {HOTKEY_PREVIOUS, HOTKEY_NEXT, HOTKEY_ACTIVATE, HOTKEY_TOGGLE_SYNC}, {}, NO_SCREEN},
};

TEST_F(HotKeyTest, EachActionSendsWhatItShould) {
    for (const HotKeyCase& c : HOT_KEY_CASES) {
        SCOPED_TRACE(c.name);
        screens(c.ids, c.current, c.sync);
        EXPECT_EQ(run(c.actions), c.sent);
        EXPECT_EQ(screen_list().current, c.current_after);
    }
}

// The table above checks what a toggle sends but not the mode itself. Here the mode must go from 0
// to 1 and back although there is no screen to restart.
TEST_F(HotKeyTest, ToggleSyncFlipsTheModeEvenWithoutAScreen) {
    screens({3}, NO_SCREEN, 0);
    run({HOTKEY_TOGGLE_SYNC});
    EXPECT_EQ(loop_state().sync_mode.load(), 1);
    run({HOTKEY_TOGGLE_SYNC});
    EXPECT_EQ(loop_state().sync_mode.load(), 0);
}

using namespace test::keys;

// `current` is a position in the list 3, 7, 9 that the test sets up, so 1 means the keys go to
// screen 7.
struct InputCase {
    const char* name;
    std::vector<platform::InputRecord> records;
    int current;
    Lines sent;
};

platform::InputRecord down(KeyEvent event) { return platform::key_record(event); }
platform::InputRecord up(KeyEvent event) { return platform::key_record(released(event)); }

// A character is sent in the high byte, so 'a' gives 6100 and Ctrl+C gives 0300, while Ctrl+Page
// Up gets 007C from the key table. A repeat count applies to hot keys as well: three times keypad
// + from position 0 visits 7 and 9 and wraps back to 3.
const InputCase INPUT_CASES[] = {
    {"a plain letter, Ctrl+C, space and Ctrl+Page Up",
     {down(key('A', 'a')), down(key('C', 3, platform::LEFT_CTRL_PRESSED)), down(key(platform::VK_SPACE, ' ')),
      down(key(platform::VK_PRIOR, 0, platform::LEFT_CTRL_PRESSED))},
     1, {"KEY 7 6100", "KEY 7 0300", "KEY 7 2000", "KEY 7 007C"}},
    {"the table's code wins over the character", {down(key(platform::VK_RETURN, 13))}, 1, {"KEY 7 0D00"}},
    {"keypad * with NumLock on sends its character", {down(key(platform::VK_MULTIPLY, '*', platform::NUMLOCK_ON))},
     1, {"KEY 7 2A00"}},
    {"a repeat count sends the key that many times", {down(key('X', 'x', 0, 3))}, 1,
     {"KEY 7 7800", "KEY 7 7800", "KEY 7 7800"}},
    {"a repeat count of 0 sends nothing", {down(key('X', 'x', 0, 0))}, 1, {}},
    {"releases, other records, Shift alone and F11 send nothing",
     {up(key('A', 'a')), platform::InputRecord{}, down(key(platform::VK_SHIFT, 0, platform::SHIFT_PRESSED)),
      down(key(platform::VK_F11))},
     1, {}},
    {"keypad + three times moves three screens on", {down(key(platform::VK_ADD, '+', 0, 3))}, 0,
     {"STOP 3", "START 7", "STOP 7", "START 9", "STOP 9", "START 3"}},
    {"Alt-F3 runs previous and sends no key", {down(key(platform::VK_F1 + 2, 0, platform::LEFT_ALT_PRESSED))}, 1,
     {"STOP 7", "START 3"}},
    {"without a current screen typed keys are dropped", {down(key('A', 'a')), down(key(platform::VK_F1))},
     NO_SCREEN, {}},
};

TEST_F(HotKeyTest, ConsoleInputBecomesKeysForTheCurrentScreen) {
    for (const InputCase& c : INPUT_CASES) {
        SCOPED_TRACE(c.name);
        // Sync mode falls back to 0 here, which is why the START lines in the table have no
        // ACTIVATE after them.
        screens({3, 7, 9}, c.current);
        for (const auto& record : c.records) screen->push_input(record);
        while (screen->pending_input() > 0) handle_console_input();
        // Taking the lines out also empties the record, so each row is compared with its own
        // messages alone.
        EXPECT_EQ(std::exchange(sent.lines, {}), c.sent);
    }
}

// Once the session is being left, a repeated key is no longer the session's.
TEST_F(HotKeyTest, NothingIsSentOnceTheSessionNoLongerOwnsTheConsole) {
    screens({3, 7}, 0);
    // This is the state in which the session no longer owns the console. It is set before any
    // input is queued, so both keys below arrive too late.
    loop_state().wait_count.store(WAIT_WITHOUT_CONSOLE);
    screen->push_key(key('A', 'a', 0, 2));
    // A typed key and a hot key are both queued, because they send through different paths and
    // both must stay silent.
    screen->push_key(key(platform::VK_ADD, '+'));
    // The number of calls is fixed, as a loop waiting for the queue to empty would never end if
    // the calls leave the input where it is.
    handle_console_input();
    handle_console_input();
    EXPECT_EQ(sent.lines, Lines{});
}

}  // namespace
}  // namespace varnel::session
