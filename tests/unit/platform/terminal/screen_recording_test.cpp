// The recording: its header and lines as JSON, and its output replayed through a terminal
// emulator giving back exactly the grid, frame after frame.
#include "platform/terminal/screen_recording.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "platform/code_page.h"
#include "platform/terminal/terminal_colours.h"
#include "support/json_value.h"
#include "support/recording_replay.h"

namespace varnel::platform {
namespace {

using test::ReplayTerminal;

// The counter is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
std::array<wchar_t, 256> glyphs_of(unsigned code_page) {
    CodePageGlyphs glyphs(code_page);
    std::array<wchar_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        table[static_cast<std::size_t>(byte)] = static_cast<wchar_t>(glyphs.glyph(static_cast<unsigned char>(byte)));
    }
    return table;
}

// Built once, before main runs the tests. The same table goes into frame_update and into
// expect_shows, so a glyph is encoded and checked by one mapping.
const std::array<wchar_t, 256> CP437 = glyphs_of(437);

// Every cell, its colours and the cursor, as the emulator shows them after the replay.
void expect_shows(const ReplayTerminal& terminal, const ScreenFrame& frame) {
    // A mismatch returns from this helper at the first wrong cell, so one misplaced run does not
    // print hundreds of failures. The return leaves only the helper: the calling test goes on to
    // its next step.
    for (int y = 0; y < SCREEN_ROWS; ++y) {
        for (int x = 0; x < SCREEN_COLUMNS; ++x) {
            // Cells are stored row after row: column 40 of row 12 is cell 12 * 80 + 40 = 1000.
            const Cell& cell = frame.cells[static_cast<std::size_t>(y * SCREEN_COLUMNS + x)];
            test::ReplayedCell shown = terminal.cell(x, y);
            ASSERT_EQ(shown.character, static_cast<char32_t>(CP437[cell.byte])) << "at " << x << "," << y;
            // The low four bits are the foreground and the next four the background, both in
            // Windows colour order. 0x4E is 14 on 4, which ansi_colour turns into bright yellow 11
            // on red 1.
            ASSERT_EQ(shown.foreground, ansi_colour(cell.attribute & 0xF)) << "at " << x << "," << y;
            ASSERT_EQ(shown.background, ansi_colour((cell.attribute >> 4) & 0xF)) << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(terminal.cursor_visible(), frame.cursor_visible);
    // The place of a hidden cursor is left unchecked, so an update may omit moving a cursor that
    // cannot be seen.
    if (frame.cursor_visible) {
        EXPECT_EQ(terminal.cursor_column(), frame.cursor.x);
        EXPECT_EQ(terminal.cursor_row(), frame.cursor.y);
    }
}

// Writes the bytes to the right from x, y, all with one attribute. Nothing stops it at the edge:
// text longer than the row runs on into the next one, so the caller must keep it within the grid.
// The bytes are code page bytes, not UTF-8, one to a cell.
void put(ScreenFrame& frame, int x, int y, std::string_view text, std::uint16_t attribute) {
    for (char byte : text) {
        frame.cells[static_cast<std::size_t>(y * SCREEN_COLUMNS + x++)] = {static_cast<std::uint8_t>(byte), attribute};
    }
}

// The change is a plain function pointer, so a step's lambda can capture nothing and works only on
// the frame it is given. Steps build on one another, and their order matters.
struct FrameStep {
    const char* name;
    void (*change)(ScreenFrame&);
};

// Each step changes the last frame; after each the replay must show the new one exactly.
const FrameStep STEPS[] = {
    {"every colour pair on a blue screen",
     [](ScreenFrame& frame) {
         // The blue ground comes first, then the first 256 cells get an attribute equal to their
         // own index. They fill rows 0 to 2 and the first 16 cells of row 3, which makes every
         // foreground meet every background once.
         for (auto& cell : frame.cells) cell = {' ', 0x1F};
         for (int attribute = 0; attribute < 256; ++attribute) {
             frame.cells[static_cast<std::size_t>(attribute)] = {'A', static_cast<std::uint16_t>(attribute)};
         }
     }},
    {"classic glyphs for control bytes and the frame corners",
     [](ScreenFrame& frame) {
         // Starting at cell 800, the bytes run through rows 10 to 12 and end at column 15 of row
         // 13. Among them are line feed, carriage return and escape, which would move the cursor
         // or start a sequence if they were sent raw.
         for (int byte = 0; byte < 256; ++byte) {
             frame.cells[static_cast<std::size_t>(SCREEN_COLUMNS * 10 + byte)] = {static_cast<std::uint8_t>(byte), 0x07};
         }
     }},
    {"the last column and the bottom right cell",
     [](ScreenFrame& frame) {
         // A character in the last column leaves a real terminal waiting to wrap, and one in the
         // bottom right cell can scroll the screen. A bar on every row would show either as a
         // shifted grid.
         for (int y = 0; y < SCREEN_ROWS; ++y) put(frame, SCREEN_COLUMNS - 1, y, "|", 0x4E);
         // Takes columns 78 and 79 of the last row, so the ">" replaces the bar just put in the
         // corner.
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
         // The frame still holds the cursor at 41, 12 from an earlier step, so visibility and
         // place change together here.
         frame.cursor_visible = true;
         frame.cursor = {0, 0};
     }},
    {"scattered changes",
     [](ScreenFrame& frame) {
         // A fixed seed gives the same cells on every run, so a failure can be repeated. The 300
         // draws may hit a cell twice, and then the later one stands.
         std::mt19937 random(14);
         for (int i = 0; i < 300; ++i) {
             frame.cells[random() % SCREEN_CELLS] = {static_cast<std::uint8_t>(random() % 256),
                                                     static_cast<std::uint16_t>(random() % 256)};
         }
         frame.cursor = {79, 24};
     }},
};

// One emulator lives through all the steps, as a player's would. A colour or cursor position that
// an update wrongly assumes to be current therefore shows up in the steps after it.
TEST(ScreenFrame, EachUpdateReplaysToExactlyTheGrid) {
    ReplayTerminal terminal(SCREEN_COLUMNS, SCREEN_ROWS);
    ScreenFrame frame;
    // Without a previous frame the update has nothing to compare with, so it must describe the
    // whole screen.
    terminal.feed(frame_update(nullptr, frame, CP437));
    expect_shows(terminal, frame);
    for (const FrameStep& step : STEPS) {
        SCOPED_TRACE(step.name);
        // The change is made to a copy because frame_update needs the old frame intact to find the
        // differences.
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
    // Forty bytes leave room for a cursor move, a colour and one glyph, but not for a repaint of
    // the screen or even of a row of 80 cells.
    EXPECT_LT(frame_update(&frame, next, CP437).size(), 40u);
}

class ScreenRecordingTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/varnel-recording-XXXXXX";
        // mkstemp writes the unique name into the array, so it must be writable, and it creates
        // the file as well. Only the name is wanted here: create opens the path itself, and finds
        // an empty file already there.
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
    // The recording is destroyed before the file is read, here and in the tests below, so that the
    // reader sees a finished file.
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
        // The frame is changed in place, so the recording can find the difference only if it keeps
        // a copy of its own of the last one.
        step.change(frame);
        recording->record(frame, CP437);
        recording->record(frame, CP437);  // unchanged: no event
    }
    recording.reset();

    auto parsed = test::read_recording(path_);
    ASSERT_TRUE(parsed);
    // One event for the blank first frame and one for each step. The repeated record calls add
    // none.
    ASSERT_EQ(parsed->events.size(), std::size(STEPS) + 1);
    double previous = 0;
    for (const auto& event : parsed->events) {
        EXPECT_EQ(event.type, "o");
        // Times may be equal, since two frames can fall within the clock's resolution, but they
        // may not go backwards.
        EXPECT_GE(event.seconds, previous);
        previous = event.seconds;
    }
    ReplayTerminal terminal(SCREEN_COLUMNS, SCREEN_ROWS);
    terminal.play(*parsed);
    expect_shows(terminal, frame);
}

// A password typed into a box while the recording is held: no event per key, and the stars left
// in the box after it never reach the file, nor the cursor that moved with them, until the
// screen shows something else there.
TEST_F(ScreenRecordingTest, WhatIsTypedWhileHeldNeverReachesTheFile) {
    std::string error;
    auto recording = ScreenRecording::create(path_, "Varnel", error);
    ASSERT_TRUE(recording) << error;
    ScreenFrame frame;
    put(frame, 10, 5, "Password: [            ]", 0x1F);
    frame.cursor = {22, 5};
    recording->record(frame, CP437);
    // The screen as it was last recorded, kept to build what a viewer should see later.
    const ScreenFrame box = frame;

    recording->hold();
    for (int typed = 1; typed <= 7; ++typed) {
        // The first star lands in column 22, where the cursor stood, and the cursor moves to 23.
        // After seven keys the stars fill columns 22 to 28 and the cursor stands at 29.
        put(frame, 21 + typed, 5, "*", 0x1F);
        frame.cursor = {22 + typed, 5};
        recording->record(frame, CP437);
    }
    // The recording is handed the screen as it stands at the release, stars included, so that it
    // can tell these leftovers from what is drawn later.
    recording->release(frame);
    recording->record(frame, CP437);  // the box left drawn, stars and all
    put(frame, 0, 0, "connecting", 0x07);
    recording->record(frame, CP437);
    // What the replay must show after the second event: the empty box with its cursor still at 22,
    // plus the new line. The real frame has the stars and the cursor at 29.
    ScreenFrame veiled = box;
    put(veiled, 0, 0, "connecting", 0x07);

    // This text is 24 cells long and covers columns 10 to 33, so the stars are overwritten and the
    // whole frame can be compared again.
    put(frame, 10, 5, "the session's own screen", 0x07);
    frame.cursor = {0, 24};
    recording->record(frame, CP437);
    recording.reset();

    auto parsed = test::read_recording(path_);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->events.size(), 3u) << "the box, the line above it, the screen over it";
    for (const auto& event : parsed->events) EXPECT_EQ(event.data.find('*'), std::string::npos) << event.data;
    ReplayTerminal terminal(SCREEN_COLUMNS, SCREEN_ROWS);
    // The events are fed one at a time because the state between the second and the third is what
    // has to be checked.
    terminal.feed(parsed->events[0].data);
    terminal.feed(parsed->events[1].data);
    expect_shows(terminal, veiled);
    terminal.feed(parsed->events[2].data);
    expect_shows(terminal, frame);
}

TEST_F(ScreenRecordingTest, AFileThatCannotBeWrittenIsRefusedWithTheReason) {
    std::string error;
    // The path runs through a regular file as if it were a folder, which fails for any user, root
    // included.
    EXPECT_FALSE(ScreenRecording::create(path_ + "/no/such/folder", "Varnel", error));
    EXPECT_NE(error, "");
}

// A folder of the test's own, with the files a case arranges in it.
class RecordingFolder {
public:
    RecordingFolder() {
        char name[] = "/tmp/varnel-recording-folder-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    // A symlink inside the folder is itself removed, not followed.
    ~RecordingFolder() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return (path_ / name).string(); }
    // A set, because a directory is listed in no fixed order. Hidden files are listed too, so a
    // leftover temporary file cannot go unnoticed.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) found.insert(entry.path().filename());
        return found;
    }

private:
    std::filesystem::path path_;
};

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The umask of the test, whatever the caller's, for as long as it lives.
class ScopedUmask {
public:
    // umask sets the new mask and returns the old one, so saving and setting are a single call.
    // The mask belongs to the whole process, hence the restore.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Whatever stood at the path, the recording is a new file of the owner's alone, and nothing that
// stood there is written through: not a symlink's target, not another name of the same file.
TEST(ScreenRecordingFile, IsMadeNewForItsOwnerAndNothingAtThePathIsWrittenThrough) {
    struct Case {
        const char* name;
        void (*arrange)(const RecordingFolder& folder);
    };
    const Case cases[] = {
        {"nothing there", [](const RecordingFolder&) {}},
        {"a file readable by all",
         [](const RecordingFolder& folder) {
             // The unnamed stream is closed at the end of the statement, so the text is on disk
             // before the mode is changed.
             std::ofstream(folder.file("session.cast")) << "old";
             ::chmod(folder.file("session.cast").c_str(), 0644);
         }},
        {"a symlink to someone's file",
         [](const RecordingFolder& folder) {
             ASSERT_EQ(::symlink(folder.file("victim.txt").c_str(), folder.file("session.cast").c_str()), 0);
         }},
        {"a dangling symlink",
         [](const RecordingFolder& folder) {
             // With its target gone the link points at nothing. An ordinary open that creates
             // would follow it and make victim.txt, which the check of the names below would then
             // find.
             std::filesystem::remove(folder.file("victim.txt"));
             ASSERT_EQ(::symlink(folder.file("victim.txt").c_str(), folder.file("session.cast").c_str()), 0);
         }},
        {"another name of someone's file",
         [](const RecordingFolder& folder) {
             // A hard link shares the file itself: truncating session.cast in place would empty
             // victim.txt too. A link count of 1 afterwards shows that a new file took over the
             // name.
             ASSERT_EQ(::link(folder.file("victim.txt").c_str(), folder.file("session.cast").c_str()), 0);
         }},
    };
    // With nothing masked out, a mode of 0600 can only come from the code that makes the file, not
    // from the mask of whoever runs the test.
    const ScopedUmask open_to_all(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFolder folder;
        std::ofstream(folder.file("victim.txt")) << "victim";
        c.arrange(folder);
        const bool victim_there = std::filesystem::exists(folder.file("victim.txt"));

        std::string error;
        auto recording = ScreenRecording::create(folder.file("session.cast"), "Varnel", error);
        ASSERT_TRUE(recording) << error;
        recording->record(ScreenFrame{}, CP437);
        recording.reset();

        struct stat made{};
        // lstat looks at the name itself. stat would follow a symlink left in place and report its
        // target as a regular file.
        ASSERT_EQ(::lstat(folder.file("session.cast").c_str(), &made), 0);
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0600u);
        EXPECT_EQ(made.st_nlink, 1u);
        EXPECT_TRUE(test::read_recording(folder.file("session.cast")));
        if (victim_there) EXPECT_EQ(file_text(folder.file("victim.txt")), "victim");
        std::set<std::string> expected{"session.cast"};
        if (victim_there) expected.insert("victim.txt");
        EXPECT_EQ(folder.names(), expected) << "a file made on the way was left behind";
    }
}

TEST(ScreenRecordingFile, APathThatCannotBeReplacedLeavesNothingBehind) {
    RecordingFolder folder;
    // A directory cannot be replaced by a file, so create has to fail, and must take away whatever
    // it had made by then.
    std::filesystem::create_directory(folder.file("a folder"));
    std::string error;
    EXPECT_FALSE(ScreenRecording::create(folder.file("a folder"), "Varnel", error));
    EXPECT_NE(error, "");
    EXPECT_EQ(folder.names(), std::set<std::string>{"a folder"});
}

// Files may grow no further than `bytes` while it lives; the signal that says so is ignored, so
// a write past the limit fails or is cut short, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
        // again, and the destructor would be unable to put the old value back.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        // By default SIGXFSZ ends the process, which here would be the whole test run.
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_signal_);
    }

private:
    rlimit old_{};
    void (*old_signal_)(int) = nullptr;
};

// The first write that fails or is cut short ends the recording with its reason: the file keeps
// its whole lines only, and nothing is written after it, so it still plays.
TEST_F(ScreenRecordingTest, AFailedOrShortWriteStopsTheRecordingAndSaysWhy) {
    struct Case {
        const char* name;
        std::size_t room_after_header;  // bytes the first event may still take
        const char* reason;
    };
    const Case cases[] = {
        {"no room at all: the write fails", 0, "File too large"},
        {"room for part of the event: the write is cut short", 100, "of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto recording = ScreenRecording::create(path_, "Varnel", error);
        ASSERT_TRUE(recording) << error;
        // The limit is counted from the header's size on disk, so the header must have reached the
        // file by the time create returns.
        const auto header_size = std::filesystem::file_size(path_);
        ScreenFrame frame;
        {
            // The limit holds for this one record call. It is lifted before the next, so an
            // unchanged file below proves that the recording has ended, not that a second write
            // failed too.
            const FileSizeLimit limit(header_size + c.room_after_header);
            recording->record(frame, CP437);
        }
        ASSERT_TRUE(recording->failure());
        EXPECT_NE(recording->failure()->find(c.reason), std::string::npos) << *recording->failure();
        put(frame, 0, 0, "later", 0x07);
        recording->record(frame, CP437);  // room again, but the recording has ended
        recording.reset();

        // In the second case 100 bytes of the event did fit. The size is back at the header's, so
        // they were cut off again.
        EXPECT_EQ(std::filesystem::file_size(path_), header_size);
        auto parsed = test::read_recording(path_);
        ASSERT_TRUE(parsed) << "the file no longer plays";
        EXPECT_TRUE(parsed->events.empty());
    }
}

// Checks the reader that the tests above rely on: were it lenient about cut lines, their "still
// plays" would prove little. One bad line makes the whole text invalid; the good lines before it
// are not returned.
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
