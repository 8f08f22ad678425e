// Screen updates against the memory console: cells, attributes, cursor, title, acknowledgement,
// and what a failed update or an update under a pop-up leaves alone; the dispatcher's choice of
// which updates to apply.
#include "session/screen_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/memory_console_fixture.h"
#include "protocol/session.h"
#include "sent_messages.h"
#include "session/dispatch.h"
#include "session/loop_state.h"
#include "session/screen_list.h"

namespace varnel::session {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::Coord;

constexpr int CELLS = platform::SCREEN_CELLS;

// Codes every byte as a literal, escaping the three that never travel as themselves.
Bytes code_literally(const Bytes& image) {
    Bytes coded;
    for (std::uint8_t byte : image) {
        if (byte == 27 || byte == 28 || byte == 29) {
            coded.push_back(29);
            coded.push_back(byte == 29 ? 29 : byte - 26);
        } else {
            coded.push_back(byte);
        }
    }
    return coded;
}

Bytes leading_fields(std::uint32_t sequence, std::uint8_t column, std::uint8_t row) {
    return {std::uint8_t(sequence >> 24), std::uint8_t(sequence >> 16), std::uint8_t(sequence >> 8),
            std::uint8_t(sequence), column, row};
}

protocol::Message update(std::uint32_t type, std::uint32_t screen_id, Bytes fields,
                         const Bytes& coded) {
    protocol::Message message;
    message.type = type;
    message.parameter = screen_id;
    fields.insert(fields.end(), coded.begin(), coded.end());
    message.payload_length = static_cast<std::int32_t>(fields.size());
    message.payload = std::move(fields);
    return message;
}

// Characters and attributes that differ from cell to cell and cover the reserved codes, the
// high attribute bits and the bytes 0x80 to 0xFF.
Bytes distinct_image() {
    Bytes image(2 * CELLS);
    for (int i = 0; i < CELLS; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);
        image[CELLS + i] = static_cast<std::uint8_t>(i * 13 + 0x9F);
    }
    return image;
}

Bytes console_characters(const platform::MemoryConsole& console) {
    Bytes bytes;
    for (int row = 0; row < platform::SCREEN_ROWS; ++row) {
        for (char byte : console.row_bytes(row)) bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

std::vector<std::uint16_t> console_attributes(const platform::MemoryConsole& console) {
    std::vector<std::uint16_t> attributes;
    for (int row = 0; row < platform::SCREEN_ROWS; ++row) {
        auto line = console.row_attributes(row);
        attributes.insert(attributes.end(), line.begin(), line.end());
    }
    return attributes;
}

Bytes image_characters(const Bytes& image) { return {image.begin(), image.begin() + CELLS}; }

std::vector<std::uint16_t> widened(const Bytes& image) {
    return {image.begin() + CELLS, image.end()};
}

Bytes bytes_of(const ScreenImage& image) { return {image.begin(), image.end()}; }

// Everything an update may touch, to show that a rejected one touched nothing.
struct Snapshot {
    Bytes image;
    Bytes characters;
    std::vector<std::uint16_t> attributes;
    Coord cursor;
    platform::CursorInfo cursor_info;
    std::string title;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const platform::MemoryConsole& console) {
    return {bytes_of(screen_image()), console_characters(console), console_attributes(console),
            console.cursor_position(), console.cursor_info(), console.title()};
}

// A session record (never connected) named SRV, a list of three screens with MAIN (id 7)
// watched and active, and a clean screen image.
class ScreenUpdateTest : public test::MemoryConsoleTest {
protected:
    void SetUp() override {
        MemoryConsoleTest::SetUp();
        session = &protocol::session_create();
        start_loop_state(0);
        session->server_name = "SRV";
        screen_list_create();
        auto& list = screen_list();
        list.entries = {{5, "LOGGER"}, {7, "MAIN"}, {9, "MONITOR"}};
        list.current = 1;
        list.active_id = 7;
        screen_image().fill(0);
    }
    void TearDown() override {
        screen_list_destroy();
        protocol::session_release();
        MemoryConsoleTest::TearDown();
    }

    int apply(std::uint32_t type, std::uint32_t screen_id, Bytes fields, const Bytes& coded) {
        auto message = update(type, screen_id, std::move(fields), coded);
        std::lock_guard lock(screen_list().screen_lock);
        return apply_screen_update(message, type == protocol::SCREEN_FULL ? UpdateKind::full_image
                                                                          : UpdateKind::delta);
    }

    protocol::Session* session = nullptr;
    test::SentMessages sent;
};

TEST_F(ScreenUpdateTest, AFullImageThenADeltaArePaintedAndAcknowledged) {
    const Bytes image = distinct_image();
    ASSERT_EQ(apply(protocol::SCREEN_FULL, 7, leading_fields(0x01020304, 10, 5), code_literally(image)), 0);

    EXPECT_EQ(bytes_of(screen_image()), image);
    EXPECT_EQ(console_characters(*screen), image_characters(image));
    EXPECT_EQ(console_attributes(*screen), widened(image));
    EXPECT_EQ(screen->cell({0, 0}).attribute, 0x009F);
    EXPECT_EQ(screen->cursor_position(), (Coord{10, 5}));
    EXPECT_TRUE(screen->cursor_info().visible);
    EXPECT_EQ(screen->title(), "SRV: MAIN (Active) - not private");

    // A delta flips bits of what the image holds: here the low bit of every byte.
    const Bytes flips(2 * CELLS, 1);
    Bytes flipped = image;
    for (auto& byte : flipped) byte ^= 1;
    ASSERT_EQ(apply(protocol::SCREEN_DELTA, 7, leading_fields(0xFFFFFFFE, 0, 24), code_literally(flips)), 0);

    EXPECT_EQ(bytes_of(screen_image()), flipped);
    EXPECT_EQ(console_characters(*screen), image_characters(flipped));
    EXPECT_EQ(console_attributes(*screen), widened(flipped));
    EXPECT_EQ(screen->cursor_position(), (Coord{0, 24}));

    // The same delta again restores the first image.
    ASSERT_EQ(apply(protocol::SCREEN_DELTA, 7, leading_fields(3, 0, 0), code_literally(flips)), 0);
    EXPECT_EQ(bytes_of(screen_image()), image);
    EXPECT_EQ(console_characters(*screen), image_characters(image));

    EXPECT_EQ(sent.lines,
              (std::vector<std::string>{"ACK 7 16909060", "ACK 7 4294967294", "ACK 7 3"}));
}

// A cursor off the screen is refused by every console, so a hidden one stays where it last was
// and shows there when it returns.
TEST_F(ScreenUpdateTest, TheCursorIsHiddenWhenEitherCoordinateIs255AndStaysWhereItWas) {
    struct CursorCase {
        const char* name;
        std::uint8_t column, row;
        bool visible;
        Coord position;
    };
    const CursorCase cases[] = {
        {"both given", 10, 5, true, {10, 5}},
        {"no column", 255, 10, false, {10, 5}},
        {"no row", 10, 255, false, {10, 5}},
        {"the last cell", 79, 24, true, {79, 24}},
        {"neither", 255, 255, false, {79, 24}},
    };
    screen->set_cursor_info({.size_percent = 60, .visible = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(apply(protocol::SCREEN_FULL, 7, leading_fields(1, c.column, c.row), {28, 32, 160, 15}), 0);
        EXPECT_EQ(screen->cursor_info(), (platform::CursorInfo{.size_percent = 60, .visible = c.visible}));
        EXPECT_EQ(screen->cursor_position(), c.position);
    }
}

TEST_F(ScreenUpdateTest, TheTitleShowsSyncModeTheServerAndTheScreen) {
    struct TitleCase {
        const char* name;
        int sync_mode;
        std::optional<std::string> server_name;
        std::uint32_t screen_id;
        const char* title;
    };
    const TitleCase cases[] = {
        {"active screen in sync mode", 1, "SRV", 7, "(S) SRV: MAIN (Active) - not private"},
        {"another screen out of sync mode", 0, "SRV", 9, "SRV: MONITOR - not private"},
        {"no server name", 0, std::nullopt, 7, ": MAIN (Active) - not private"},
        {"control bytes in the server name", 0, "S\x1b]0;x\x07\x9bR\x7f", 5, "S?]0;x??R?: LOGGER - not private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop_state().sync_mode = c.sync_mode;
        session->server_name = c.server_name;
        screen_list().current = screen_index_of(c.screen_id);
        ASSERT_EQ(apply(protocol::SCREEN_FULL, c.screen_id, leading_fields(1, 0, 0), {28, 32, 160, 15}), 0);
        EXPECT_EQ(screen->title(), c.title);
    }
}

TEST_F(ScreenUpdateTest, AnUpdateThatDoesNotDecodeIsReportedAndChangesNothing) {
    struct BadCase {
        const char* name;
        Bytes payload;
    };
    auto with_fields = [](Bytes coded) {
        Bytes payload = leading_fields(9, 1, 1);
        payload.insert(payload.end(), coded.begin(), coded.end());
        return payload;
    };
    const BadCase cases[] = {
        {"no payload", {}},
        {"fewer than the leading fields", {0, 0, 0, 9, 1}},
        {"the leading fields only", leading_fields(9, 1, 1)},
        {"one byte short of an image", with_fields({28, 65, 159, 15})},
        {"a run past the image's end", with_fields({28, 65, 0x9F, 15, 27, 66, 2})},
        {"a long run of 65535", with_fields({28, 65, 0xFF, 0xFF})},
    };
    const Bytes image = distinct_image();
    ASSERT_EQ(apply(protocol::SCREEN_FULL, 7, leading_fields(1, 3, 4), code_literally(image)), 0);
    sent.lines.clear();
    const Snapshot before = snapshot(*screen);

    for (const auto& c : cases) {
        for (std::uint32_t type : {protocol::SCREEN_FULL, protocol::SCREEN_DELTA}) {
            SCOPED_TRACE(std::string(c.name) + (type == protocol::SCREEN_FULL ? " (full)" : " (delta)"));
            platform::clear_error();
            auto message = update(type, 7, c.payload, {});
            EXPECT_EQ(dispatch_message(std::move(message)), 1);
            EXPECT_TRUE(snapshot(*screen) == before);
            EXPECT_TRUE(sent.lines.empty());
            EXPECT_EQ(platform::error_text(), "Invalid data received");
        }
    }
}

TEST_F(ScreenUpdateTest, UnderAPopUpTheImageFollowsAndIsAcknowledgedButNotPainted) {
    ASSERT_EQ(apply(protocol::SCREEN_FULL, 7, leading_fields(1, 3, 4), {28, 32, 160, 15}), 0);
    loop_state().wait_count = WAIT_WITHOUT_CONSOLE;
    screen->set_title("pop-up");
    const Snapshot before = snapshot(*screen);

    const Bytes image = distinct_image();
    ASSERT_EQ(apply(protocol::SCREEN_FULL, 7, leading_fields(2, 255, 255), code_literally(image)), 0);

    EXPECT_EQ(bytes_of(screen_image()), image);
    Snapshot after = snapshot(*screen);
    after.image = before.image;
    EXPECT_TRUE(after == before);
    EXPECT_EQ(sent.lines, (std::vector<std::string>{"ACK 7 1", "ACK 7 2"}));
}

// A delta paints only what it changed, so whatever left the console behind the image must make
// the next delta paint the whole image: an update that came under a pop-up, or a pop-up's cells.
TEST_F(ScreenUpdateTest, TheDeltaAfterThePopUpPaintsTheWholeImage) {
    struct Case {
        const char* name;
        bool update_under_popup;  // else the pop-up only draws over the console
    };
    for (const Case c : {Case{"an update under the pop-up", true}, Case{"the pop-up's own cells", false}}) {
        SCOPED_TRACE(c.name);
        screen_image().fill(0);
        const Bytes image = distinct_image();
        ASSERT_EQ(apply(protocol::SCREEN_FULL, 7, leading_fields(1, 0, 0), code_literally(image)), 0);

        loop_state().wait_count = WAIT_WITHOUT_CONSOLE;
        note_console_drawn_over();
        screen->fill_chars({0, 3}, '#', 2 * platform::SCREEN_COLUMNS);
        Bytes expected = image;
        if (c.update_under_popup) {
            Bytes flips(2 * CELLS, 0);
            std::fill(flips.begin() + 1000, flips.begin() + 1100, 2);
            for (std::size_t i = 1000; i < 1100; ++i) expected[i] ^= 2;
            ASSERT_EQ(apply(protocol::SCREEN_DELTA, 7, leading_fields(2, 0, 0), code_literally(flips)), 0);
        }
        loop_state().wait_count = WAIT_WITH_CONSOLE;

        // The delta changes one cell, far from everything above.
        Bytes flips(2 * CELLS, 0);
        flips[1999] = 4;
        expected[1999] ^= 4;
        ASSERT_EQ(apply(protocol::SCREEN_DELTA, 7, leading_fields(3, 0, 0), code_literally(flips)), 0);
        EXPECT_EQ(bytes_of(screen_image()), expected);
        EXPECT_EQ(console_characters(*screen), image_characters(expected));
        EXPECT_EQ(console_attributes(*screen), widened(expected));
    }
}

// The dispatcher decides which updates reach the image: the watched screen's, or a full image
// of another listed screen, which then becomes the watched one.
TEST_F(ScreenUpdateTest, UpdatesAreAppliedOnlyForTheWatchedScreen) {
    const Bytes blank = {28, 32, 160, 15};
    auto dispatch = [&](std::uint32_t type, std::uint32_t screen_id, std::uint32_t sequence) {
        return dispatch_message(update(type, screen_id, leading_fields(sequence, 0, 0), blank));
    };

    // A delta for a listed screen that is not watched is dropped unacknowledged.
    EXPECT_EQ(dispatch(protocol::SCREEN_DELTA, 9, 1), 0);
    EXPECT_EQ(screen_list().current, 1);
    EXPECT_EQ(bytes_of(screen_image()), Bytes(2 * CELLS, 0));

    // Released: nothing is watched, deltas are dropped, nothing is sent.
    EXPECT_EQ(dispatch_message(protocol::Message{0, protocol::SCREEN_RELEASED, 7, {}}), 0);
    EXPECT_EQ(screen_list().current, NO_SCREEN);
    EXPECT_EQ(dispatch(protocol::SCREEN_DELTA, 7, 2), 0);

    // A full image of a listed screen makes it watched, with no stop or start.
    EXPECT_EQ(dispatch(protocol::SCREEN_FULL, 9, 3), 0);
    EXPECT_EQ(screen_list().current, 2);
    EXPECT_EQ(screen->title(), "SRV: MONITOR - not private");

    // Now deltas for it apply.
    EXPECT_EQ(dispatch(protocol::SCREEN_DELTA, 9, 4), 0);
    EXPECT_EQ(sent.lines, (std::vector<std::string>{"ACK 9 3", "ACK 9 4"}));

    // A full image of an unlisted screen ends the session.
    EXPECT_EQ(dispatch(protocol::SCREEN_FULL, 8, 5), 1);
    EXPECT_EQ(platform::error_text(), "Invalid data received");
    EXPECT_EQ(sent.lines.size(), 2u);
}

TEST_F(ScreenUpdateTest, OtherMessagesAreIgnored) {
    for (std::uint32_t type : {protocol::AUTH_CHALLENGE, protocol::AUTH_REJECTED,
                               protocol::AUTH_ACCEPTED, protocol::PROXY_READY,
                               protocol::SERVER_INFO, 6u, 7u, 12u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(dispatch_message(protocol::Message{1, type, 9, {0}}), 0);
    }
    EXPECT_EQ(screen_list().current, 1);
    EXPECT_EQ(screen_list().entries.size(), 3u);
    EXPECT_TRUE(sent.lines.empty());
}

}  // namespace
}  // namespace varnel::session
