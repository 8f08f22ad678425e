// The screen list: SCREEN_LIST messages as the dispatcher applies them, selection and lookups.
#include "session/screen_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_slot.h"
#include "protocol/wire.h"
#include "sent_messages.h"
#include "session/dispatch.h"

namespace varnel::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds SCREEN_LIST messages byte by byte, passes them to the dispatcher and checks the list, the
// watched index, the error text and the STOP and START lines recorded on the way out. Screen is
// the plain form in which expected and actual entries are compared. The message cases run from one
// table, while selection and lookups start from a list written straight into the shared state.
// That state outlives a single case, so the loops set it up again and clear the recorded lines
// before they act.
struct Screen {
    std::uint32_t id;
    std::optional<std::string> name;
    // Compares the optional itself, so a screen without a name differs from one whose name is
    // empty.
    bool operator==(const Screen&) const = default;
};

// Lets a failed comparison print entries as "7:console"; it has to be in this namespace for the
// test library to find it.
std::ostream& operator<<(std::ostream& out, const Screen& screen) {
    return out << screen.id << ":" << screen.name.value_or("<none>");
}

void append_u32(Bytes& bytes, std::uint32_t value) {
    // The shift is signed so that the loop can end below zero. The high byte goes first: 258
    // becomes 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Records as the server sends them: a big-endian id, then the name and its NUL.
Bytes records(const std::vector<Screen>& screens) {
    Bytes bytes;
    for (const auto& screen : screens) {
        append_u32(bytes, screen.id);
        // Reads the name without checking for one, so the screens given here must have names, if
        // only empty ones.
        bytes.insert(bytes.end(), screen.name->begin(), screen.name->end());
        bytes.push_back(0);
    }
    return bytes;
}

// Appends raw bytes after well-formed records, which is how the cases make a last record that is
// cut short or lacks its NUL.
Bytes operator+(Bytes bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

protocol::Message screen_list_message(std::uint32_t parameter, Bytes payload) {
    protocol::Message message;
    message.type = protocol::SCREEN_LIST;
    message.parameter = parameter;
    // Must come before the move on the next line, which would leave no size to read.
    message.payload_length = static_cast<std::int32_t>(payload.size());
    message.payload = std::move(payload);
    return message;
}

// Copies the live entries into Screens, which can be compared and printed.
std::vector<Screen> listed() {
    std::vector<Screen> screens;
    for (const auto& entry : screen_list().entries) screens.push_back({entry.id, entry.name});
    return screens;
}

// Ids are ten times the one-based position, so index 2 is id 30, and an index mistaken for an id
// shows up in the sent lines.
std::vector<Screen> numbered(int count) {
    std::vector<Screen> screens;
    for (int i = 1; i <= count; ++i) screens.push_back({std::uint32_t(i * 10), "screen " + std::to_string(i)});
    return screens;
}

// Starts each case from a fresh list, as the login does, then brings it to the case's state.
class ScreenListTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clear_error();
        screen_list_create();
    }
    void TearDown() override {
        screen_list_destroy();
        platform::clear_error();
    }

    // Writes the list directly, so nothing is sent. It leaves active_id as it was and does not
    // check that current lies within the list.
    void arrange(const std::vector<Screen>& screens, int current) {
        auto& list = screen_list();
        list.entries.clear();
        for (const auto& screen : screens) list.entries.push_back({screen.id, screen.name});
        list.current = current;
    }

    test::SentMessages sent;
};

constexpr int PLACEHOLDERS = -2;  // the seven placeholders of screen_list_create

// One message and what must follow from it. The list starts as before and current_before; result
// is what the dispatcher returns, 0 when the message was applied and 1 for invalid data.
// current_after counts only when result is 0.
struct ListCase {
    const char* name;
    std::vector<Screen> before;  // ignored for PLACEHOLDERS
    int current_before;
    std::uint32_t parameter;
    Bytes payload;
    int result;
    std::optional<std::vector<Screen>> after;  // none: not looked at
    int current_after;
    std::vector<std::string> sent;
    const char* error;
};

// These lists must stay above the table, which copies them: within a file such objects are
// initialised in the order they are written.
const std::vector<Screen> FIVE = numbered(5);
const std::vector<Screen> THREE_NEW = {{7, "console"}, {8, "monitor"}, {9, "logger"}};
const std::vector<Screen> NINE = numbered(9);

// In the first case index 4 is id 50 and the new active id 9 stands at index 2, hence STOP 50,
// START 9 and a current of 2. A STOP goes out for the old screen even when the new list turns out
// to be cut short. Parameter 0 picks index 1 whatever the ids are, and with fewer than two screens
// it picks none.
const ListCase LIST_CASES[] = {
    {"a shorter list overwrites in place and drops the rest", FIVE, 4, 9, records(THREE_NEW), 0,
     THREE_NEW, 2, {"STOP 50", "START 9"}, ""},
    {"a longer list overwrites the placeholders and grows", {}, PLACEHOLDERS, 10, records(NINE), 0,
     NINE, 0, {"START 10"}, ""},
    {"the watched screen gone, the active one is watched", FIVE, 2, 20, records({FIVE[0], FIVE[1]}),
     0, std::vector<Screen>{FIVE[0], FIVE[1]}, 1, {"STOP 30", "START 20"}, ""},
    {"a moved active screen is followed", FIVE, 0, 40, records(FIVE), 0, FIVE, 3,
     {"STOP 10", "START 40"}, ""},
    {"of two records with the active id the later wins", {}, NO_SCREEN, 7,
     records({{7, "a"}, {9, "b"}, {7, "c"}}), 0, std::vector<Screen>{{7, "a"}, {9, "b"}, {7, "c"}},
     2, {"START 7"}, ""},
    {"parameter 0 watches the second screen", {}, NO_SCREEN, 0, records({{5, "a"}, {7, "b"}}), 0,
     std::vector<Screen>{{5, "a"}, {7, "b"}}, 1, {"START 7"}, ""},
    {"parameter 0 watches the second screen even beside id 0", {}, NO_SCREEN, 0,
     records({{0, "a"}, {7, "b"}}), 0, std::vector<Screen>{{0, "a"}, {7, "b"}}, 1, {"START 7"}, ""},
    {"an empty list empties the list and starts nothing", FIVE, 1, 20, {}, 0,
     std::vector<Screen>{}, NO_SCREEN, {"STOP 20"}, ""},
    {"a last name without its NUL is taken whole", {}, NO_SCREEN, 5,
     records({{5, "a"}}) + Bytes{0, 0, 0, 7, 'b', 'c'}, 0,
     std::vector<Screen>{{5, "a"}, {7, "bc"}}, 0, {"START 5"}, ""},
    {"an empty name is a name", {}, NO_SCREEN, 5, records({{5, ""}}), 0,
     std::vector<Screen>{{5, ""}}, 0, {"START 5"}, ""},
    {"a last id cut short is invalid data", FIVE, 0, 10, records({FIVE[0]}) + Bytes{0, 0, 0}, 1,
     std::nullopt, 0, {"STOP 10"}, "Invalid data received"},
    {"a last id with no name byte is invalid data", {}, NO_SCREEN, 10,
     records({FIVE[0]}) + Bytes{0, 0, 0, 20}, 1, std::nullopt, 0, {}, "Invalid data received"},
    // The server is expected never to send these; nothing past the list may be read or started.
    {"an unlisted active id leaves nothing watched", FIVE, 0, 99, records(FIVE), 0, FIVE, NO_SCREEN,
     {"STOP 10"}, ""},
    {"parameter 0 with one screen leaves nothing watched", {}, NO_SCREEN, 0, records({{5, "a"}}), 0,
     std::vector<Screen>{{5, "a"}}, NO_SCREEN, {}, ""},
    {"parameter 0 with an empty list leaves nothing watched", {}, NO_SCREEN, 0, {}, 0,
     std::vector<Screen>{}, NO_SCREEN, {}, ""},
};

TEST_F(ScreenListTest, ScreenListMessagesUpdateTheListAndTheWatchedScreen) {
    for (const auto& c : LIST_CASES) {
        SCOPED_TRACE(c.name);
        // Setup ran once for the whole table, so this brings back the placeholders that the
        // previous case overwrote.
        screen_list_create();
        if (c.current_before != PLACEHOLDERS) arrange(c.before, c.current_before);
        sent.lines.clear();
        platform::clear_error();

        EXPECT_EQ(dispatch_message(screen_list_message(c.parameter, c.payload)), c.result);

        if (c.after) {
            EXPECT_EQ(listed(), *c.after);
        }
        // After invalid data the watched index is left unchecked, just as the entries are.
        if (c.result == 0) {
            EXPECT_EQ(screen_list().current, c.current_after);
        }
        // Holds for failed messages too, and for ids that are not listed: the parameter is stored
        // as it came, 0 included.
        EXPECT_EQ(screen_list().active_id, c.parameter);
        EXPECT_EQ(sent.lines, c.sent);
        EXPECT_EQ(platform::error_text(), c.error);
    }
}

// Id 99 is not among 10 to 50, so the first message leaves nothing watched. The lines are not
// cleared in between, so the single START 30 also shows that the first message sent nothing and
// the second had nothing to stop.
TEST_F(ScreenListTest, AListWithNothingWatchedIsFollowedByTheNextOne) {
    ASSERT_EQ(dispatch_message(screen_list_message(99, records(FIVE))), 0);
    ASSERT_EQ(screen_list().current, NO_SCREEN);

    ASSERT_EQ(dispatch_message(screen_list_message(30, records(FIVE))), 0);

    EXPECT_EQ(screen_list().current, 2);
    EXPECT_EQ(sent.lines, (std::vector<std::string>{"START 30"}));
}

TEST_F(ScreenListTest, SelectingStopsTheWatchedScreenAndStartsTheChosenOne) {
    struct SelectCase {
        const char* name;
        int current_before;
        int index;
        int current_after;
        std::vector<std::string> sent;
    };
    // Choosing the watched screen again still sends both lines, STOP 20 and START 20. Index 5 is
    // one past the last of the five, the nearest value that must be refused.
    const SelectCase cases[] = {
        {"another screen", 0, 2, 2, {"STOP 10", "START 30"}},
        {"the watched screen again", 1, 1, 1, {"STOP 20", "START 20"}},
        {"none watched before", NO_SCREEN, 4, 4, {"START 50"}},
        {"no index means the first", 3, NO_SCREEN, 0, {"STOP 40", "START 10"}},
        {"an index past the list does nothing", 1, 5, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrange(FIVE, c.current_before);
        sent.lines.clear();
        select_screen(c.index);
        EXPECT_EQ(screen_list().current, c.current_after);
        EXPECT_EQ(sent.lines, c.sent);
    }
}

// NO_SCREEN normally falls back to the first screen, so with no screens it must be refused just
// like index 0.
TEST_F(ScreenListTest, SelectingInAnEmptyListDoesNothing) {
    arrange({}, NO_SCREEN);
    select_screen(NO_SCREEN);
    select_screen(0);
    EXPECT_EQ(screen_list().current, NO_SCREEN);
    EXPECT_TRUE(sent.lines.empty());
}

// Id 5 appears twice and the earlier entry wins, the reverse of a list message, where the later
// record with the active id is watched. A null name has two meanings: id 9 is listed at index 3
// without a name, id 6 is not listed at all. The index lookup tells them apart.
TEST_F(ScreenListTest, LookupsFindTheFirstMatch) {
    arrange({{5, "Main"}, {7, "main"}, {5, "second five"}, {9, std::nullopt}}, 0);

    EXPECT_EQ(screen_index_of(5), 0);
    EXPECT_EQ(screen_index_of(9), 3);
    EXPECT_EQ(screen_index_of(6), NO_SCREEN);
    // Stops the test here if the lookup fails, since the next line dereferences the pointer.
    ASSERT_NE(screen_name_of(5), nullptr);
    EXPECT_EQ(*screen_name_of(5), "Main");
    EXPECT_EQ(screen_name_of(9), nullptr);
    EXPECT_EQ(screen_name_of(6), nullptr);
    EXPECT_EQ(screen_index_by_name("main"), 1);  // case counts
    EXPECT_EQ(screen_index_by_name("MAIN"), NO_SCREEN);

    arrange({}, NO_SCREEN);
    EXPECT_EQ(screen_index_of(5), NO_SCREEN);
    EXPECT_EQ(screen_name_of(5), nullptr);
    EXPECT_EQ(screen_index_by_name("Main"), NO_SCREEN);
}

}  // namespace
}  // namespace varnel::session
