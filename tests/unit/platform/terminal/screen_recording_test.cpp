// The recording: its header and lines as JSON, and its output replayed through a terminal
// emulator giving back exactly the grid, frame after frame.
#include "platform/terminal/screen_recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/code_page.h"
#include "platform/terminal/terminal_colours.h"
#include "support/json_value.h"
#include "support/recording_replay.h"

namespace varnel::platform {
namespace {

using test::ReplayTerminal;

std::array<wchar_t, 256> glyphs_of(unsigned code_page) {
    CodePageGlyphs glyphs(code_page);
    std::array<wchar_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        table[static_cast<std::size_t>(byte)] = static_cast<wchar_t>(glyphs.glyph(static_cast<unsigned char>(byte)));
    }
    return table;
}

const std::array<wchar_t, 256> CP437 = glyphs_of(437);

// Every cell, its colours and the cursor, as the emulator shows them after the replay.
void expect_shows(const ReplayTerminal& terminal, const ScreenFrame& frame) {
    for (int y = 0; y < SCREEN_ROWS; ++y) {
        for (int x = 0; x < SCREEN_COLUMNS; ++x) {
            const Cell& cell = frame.cells[static_cast<std::size_t>(y * SCREEN_COLUMNS + x)];
            test::ReplayedCell shown = terminal.cell(x, y);
            ASSERT_EQ(shown.character, static_cast<char32_t>(CP437[cell.byte])) << "at " << x << "," << y;
            ASSERT_EQ(shown.foreground, ansi_colour(cell.attribute & 0xF)) << "at " << x << "," << y;
            ASSERT_EQ(shown.background, ansi_colour((cell.attribute >> 4) & 0xF)) << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(terminal.cursor_visible(), frame.cursor_visible);
    if (frame.cursor_visible) {
        EXPECT_EQ(terminal.cursor_column(), frame.cursor.x);
        EXPECT_EQ(terminal.cursor_row(), frame.cursor.y);
    }
}

void put(ScreenFrame& frame, int x, int y, std::string_view text, std::uint16_t attribute) {
    for (char byte : text) {
        frame.cells[static_cast<std::size_t>(y * SCREEN_COLUMNS + x++)] = {static_cast<std::uint8_t>(byte), attribute};
    }
}

struct FrameStep {
    const char* name;
    void (*change)(ScreenFrame&);
};

// Each step changes the last frame; after each the replay must show the new one exactly.
const FrameStep STEPS[] = {
    {"every colour pair on a blue screen",
     [](ScreenFrame& frame) {
         for (auto& cell : frame.cells) cell = {' ', 0x1F};
         for (int attribute = 0; attribute < 256; ++attribute) {
             frame.cells[static_cast<std::size_t>(attribute)] = {'A', static_cast<std::uint16_t>(attribute)};
         }
     }},
    {"classic glyphs for control bytes and the frame corners",
     [](ScreenFrame& frame) {
         for (int byte = 0; byte < 256; ++byte) {
             frame.cells[static_cast<std::size_t>(SCREEN_COLUMNS * 10 + byte)] = {static_cast<std::uint8_t>(byte), 0x07};
         }
     }},
    {"the last column and the bottom right cell",
     [](ScreenFrame& frame) {
         for (int y = 0; y < SCREEN_ROWS; ++y) put(frame, SCREEN_COLUMNS - 1, y, "|", 0x4E);
         put(frame, SCREEN_COLUMNS - 2, SCREEN_ROWS - 1, "<>", 0x70);
     }},
    {"one cell in the middle and the cursor moved", 
     [](ScreenFrame& frame) {
         put(frame, 40, 12, "y", 0x02);
         frame.cursor = {41, 12};
     }},
    {"cursor hidden, nothing else", [](ScreenFrame& frame) { frame.cursor_visible = false; }},
    {"text while the cursor is hidden", [](ScreenFrame& frame) { put(frame, 0, 24, "status line", 0x30); }},
    {"cursor shown at the top left", 
     [](ScreenFrame& frame) {
         frame.cursor_visible = true;
         frame.cursor = {0, 0};
     }},
    {"scattered changes",
     [](ScreenFrame& frame) {
         std::mt19937 random(14);
         for (int i = 0; i < 300; ++i) {
             frame.cells[random() % SCREEN_CELLS] = {static_cast<std::uint8_t>(random() % 256),
                                                     static_cast<std::uint16_t>(random() % 256)};
         }
         frame.cursor = {79, 24};
     }},
};

TEST(ScreenFrame, EachUpdateReplaysToExactlyTheGrid) {
    ReplayTerminal terminal(SCREEN_COLUMNS, SCREEN_ROWS);
    ScreenFrame frame;
    terminal.feed(frame_update(nullptr, frame, CP437));
    expect_shows(terminal, frame);
    for (const FrameStep& step : STEPS) {
        SCOPED_TRACE(step.name);
        ScreenFrame next = frame;
        step.change(next);
        terminal.feed(frame_update(&frame, next, CP437));
        expect_shows(terminal, next);
        frame = next;
    }
}

TEST(ScreenFrame, NothingChangedSendsNothingAndOneCellStaysSmall) {
    ScreenFrame frame;
    EXPECT_EQ(frame_update(&frame, frame, CP437), "");
    ScreenFrame next = frame;
    put(next, 40, 12, "y", 0x07);
    EXPECT_LT(frame_update(&frame, next, CP437).size(), 40u);
}

class ScreenRecordingTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/varnel-recording-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { std::filesystem::remove(path_); }

    std::string path_;
};

TEST_F(ScreenRecordingTest, HeaderIsJsonOf80By25WithTimeAndTitle) {
    std::string error;
    auto recording = ScreenRecording::create(path_, "Varnel: \"srv\"\\\x1b[31m \xc3\xa9", error);
    ASSERT_TRUE(recording) << error;
    recording.reset();

    auto parsed = test::read_recording(path_);
    ASSERT_TRUE(parsed);
    const test::JsonObject& header = parsed->header.object();
    EXPECT_EQ(header.at("version").number(), 2);
    EXPECT_EQ(header.at("width").number(), 80);
    EXPECT_EQ(header.at("height").number(), 25);
    EXPECT_NEAR(header.at("timestamp").number(), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_EQ(header.at("title").string(), "Varnel: \"srv\"\\?[31m ??");
    EXPECT_TRUE(parsed->events.empty());
}

TEST_F(ScreenRecordingTest, FramesBecomeTimedEventsThatReplayToTheLastFrame) {
    std::string error;
    auto recording = ScreenRecording::create(path_, "Varnel", error);
    ASSERT_TRUE(recording) << error;
    ScreenFrame frame;
    recording->record(frame, CP437);
    for (const FrameStep& step : STEPS) {
        step.change(frame);
        recording->record(frame, CP437);
        recording->record(frame, CP437);  // unchanged: no event
    }
    recording.reset();

    auto parsed = test::read_recording(path_);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->events.size(), std::size(STEPS) + 1);
    double previous = 0;
    for (const auto& event : parsed->events) {
        EXPECT_EQ(event.type, "o");
        EXPECT_GE(event.seconds, previous);
        previous = event.seconds;
    }
    ReplayTerminal terminal(SCREEN_COLUMNS, SCREEN_ROWS);
    terminal.play(*parsed);
    expect_shows(terminal, frame);
}

TEST_F(ScreenRecordingTest, AFileThatCannotBeWrittenIsRefusedWithTheReason) {
    std::string error;
    EXPECT_FALSE(ScreenRecording::create(path_ + "/no/such/folder", "Varnel", error));
    EXPECT_NE(error, "");
}

TEST(RecordingReader, RefusesCutOrMalformedLines) {
    const char* header = "{\"version\": 2, \"width\": 80, \"height\": 25}\n";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"header only", header, true},
        {"one event", std::string(header) + "[0.5, \"o\", \"a\\u001b[0m\"]\n", true},
        {"last line cut short", std::string(header) + "[0.5, \"o\", \"a", false},
        {"no final newline", std::string(header) + "[0.5, \"o\", \"a\"]", false},
        {"raw control byte in a string", std::string(header) + "[0.5, \"o\", \"\x1b\"]\n", false},
        {"trailing comma", std::string(header) + "[0.5, \"o\", \"a\",]\n", false},
        {"event of two parts", std::string(header) + "[0.5, \"o\"]\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::parse_recording(c.text).has_value(), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace varnel::platform
