// The Windows console backend against the real console (Wine's under test): every operation
// read back through the console's own calls, and key events passed through exactly.
#include "platform/win32/windows_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::platform::win32 {
namespace {

// The backend opened as the program opens it (a test run without a terminal gets a console of
// its own), with the program's 80 x 25 buffer; the test reads the console back on handles of
// its own.
class WindowsConsoleTest : public testing::Test {
protected:
    void SetUp() override {
        console_ = std::make_unique<WindowsConsole>();
        // Comes before the CreateFileW calls, because CONOUT$ and CONIN$ open the console the
        // process has at that moment, and without a terminal there is none until now.
        console_->open_own_console();
        // CONOUT$ reaches the active screen buffer even when standard output is redirected, as it
        // often is in a test run. Both share flags are given because other handles to the same
        // console are open.
        output_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
        input_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_TRUE(GetConsoleScreenBufferInfo(output_, &info)) << "no console: " << GetLastError();
        // As the program sizes it: a buffer may not be smaller than its window.
        console_->set_window_rect({0, 0, SCREEN_COLUMNS - 1, SCREEN_ROWS - 1});
        console_->set_buffer_size({SCREEN_COLUMNS, SCREEN_ROWS});
        // With every input mode flag off, the console does no line editing or echo and reports no
        // buffer resizes, so the queue holds what the tests put there.
        console_->set_input_mode(0);
        // Events left from before the test would make the input handle signalled too early.
        FlushConsoleInputBuffer(input_);
    }
    void TearDown() override {
        // GoogleTest calls this even after a fatal failure in SetUp. The backend puts the console
        // back while the test's own handles are still open.
        console_->restore();
        CloseHandle(output_);
        CloseHandle(input_);
    }

    std::string chars_at(Coord at, int count) {
        std::string text(static_cast<std::size_t>(count), '\0');
        DWORD read = 0;
        ReadConsoleOutputCharacterA(output_, text.data(), count, {static_cast<SHORT>(at.x), static_cast<SHORT>(at.y)}, &read);
        // Cut to the number of cells really read, so a short or failed read gives a shorter text
        // and the comparison fails instead of matching on padding.
        text.resize(read);
        return text;
    }

    std::vector<WORD> attributes_at(Coord at, int count) {
        std::vector<WORD> attributes(static_cast<std::size_t>(count));
        DWORD read = 0;
        ReadConsoleOutputAttribute(output_, attributes.data(), count, {static_cast<SHORT>(at.x), static_cast<SHORT>(at.y)}, &read);
        attributes.resize(read);
        return attributes;
    }

    // Puts one event into the console's input queue, as if a key had been used. It returns void
    // because ASSERT_TRUE leaves the function with a plain return; that ends only this helper, not
    // the test calling it.
    void type(const KEY_EVENT_RECORD& key) {
        INPUT_RECORD record{};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent = key;
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputA(input_, &record, 1, &written));
    }

    HANDLE output_ = nullptr;
    HANDLE input_ = nullptr;
    std::unique_ptr<WindowsConsole> console_;
};

TEST_F(WindowsConsoleTest, CharactersAndAttributesAreWrittenAndFilledCellByCell) {
    // Gives every cell a known character and attribute, so the checks below can also tell what was
    // left alone.
    console_->fill_chars({0, 0}, ' ', SCREEN_CELLS);
    console_->fill_attribute({0, 0}, 0x10, SCREEN_CELLS);
    // The code page 437 frame bytes go to the cells as they are.
    const std::uint8_t frame[] = {201, 205, 187, 'A'};
    // Column 78 leaves two cells on row 3, so the last two of the four bytes land in columns 0 and
    // 1 of row 4.
    console_->write_chars({78, 3}, frame);
    // The literal is split before the A because a hex escape takes in every hex digit that follows
    // it.
    EXPECT_EQ(chars_at({78, 3}, 4), std::string("\xC9\xCD\xBB" "A")) << "runs continue on the next row";
    EXPECT_EQ(attributes_at({78, 3}, 4), (std::vector<WORD>{0x10, 0x10, 0x10, 0x10})) << "attributes unchanged";

    console_->fill_attribute({5, 7}, 0x1E, 3);
    const std::uint16_t attributes[] = {0x71, 0x1F};
    console_->write_attributes({8, 7}, attributes);
    // The fill covers columns 5 to 7 and the write 8 and 9. Reading columns 4 to 10 adds one cell
    // on each side, which must still hold 0x10.
    EXPECT_EQ(attributes_at({4, 7}, 7), (std::vector<WORD>{0x10, 0x1E, 0x1E, 0x1E, 0x71, 0x1F, 0x10}));
    EXPECT_EQ(chars_at({4, 7}, 7), "       ") << "characters unchanged";

    // From column 10 only 70 cells are left on the last row, so 30 of the 100 have nowhere to go.
    console_->fill_chars({10, 24}, '#', 100);
    EXPECT_EQ(chars_at({75, 24}, 5), "#####") << "a run past the last cell is cut there";
}

TEST_F(WindowsConsoleTest, CursorTitleAndCodePageReachTheConsole) {
    console_->set_cursor_position({6, 2});
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(output_, &info));
    EXPECT_EQ(info.dwCursorPosition.X, 6);
    EXPECT_EQ(info.dwCursorPosition.Y, 2);

    // Starts from the current cursor and changes visibility alone, so the size read back shows
    // that hiding the cursor does not disturb it.
    CursorInfo cursor = console_->cursor_info();
    cursor.visible = false;
    console_->set_cursor_info(cursor);
    EXPECT_FALSE(console_->cursor_info().visible);
    EXPECT_EQ(console_->cursor_info().size_percent, cursor.size_percent);

    console_->set_title("SRV1 - Screen 2");
    char title[64] = {};
    GetConsoleTitleA(title, sizeof title);
    EXPECT_STREQ(title, "SRV1 - Screen 2");

    // The output code page belongs to the console, not to this object, so it is put back for
    // whatever runs next.
    const unsigned saved = console_->output_code_page();
    console_->set_output_code_page(1251);
    EXPECT_EQ(GetConsoleOutputCP(), 1251u);
    console_->set_output_code_page(saved);
    EXPECT_EQ(console_->buffer_size(), (Size{SCREEN_COLUMNS, SCREEN_ROWS}));
}

// The rule is the screen's, not the buffer's: in a buffer taller than the screen (as a console
// starts before the program sizes it) a row below the screen is refused all the same.
TEST_F(WindowsConsoleTest, ACursorOffTheScreenIsRefusedEvenInsideALargerBuffer) {
    // The buffer now has 50 rows, so the row SCREEN_ROWS + 5 = 30 lies inside it and the console
    // itself would accept it. Only the backend's own check can refuse it.
    console_->set_buffer_size({SCREEN_COLUMNS, 2 * SCREEN_ROWS});
    console_->set_cursor_position({6, 2});
    for (Coord off_screen : {Coord{255, 10}, Coord{10, 255}, Coord{3, SCREEN_ROWS + 5}}) {
        console_->set_cursor_position(off_screen);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_TRUE(GetConsoleScreenBufferInfo(output_, &info));
        // The cursor must stay at the last good position, not be clamped to the nearest edge.
        EXPECT_EQ(info.dwCursorPosition.X, 6) << off_screen.x << "," << off_screen.y;
        EXPECT_EQ(info.dwCursorPosition.Y, 2) << off_screen.x << "," << off_screen.y;
    }
    console_->set_buffer_size({SCREEN_COLUMNS, SCREEN_ROWS});
}

TEST_F(WindowsConsoleTest, TheInputHandleIsSignalledWhileKeyEventsArePending) {
    EXPECT_EQ(wait_any_for({std::array<Waitable*, 1>{&console_->input_waitable()}}, 0), -1);
    // A press and its release are queued, so the handle has to stay signalled until both have been
    // read.
    type({TRUE, 1, VK_F1, 0x3B, {0}, LEFT_ALT_PRESSED});
    type({FALSE, 1, VK_F1, 0x3B, {0}, LEFT_ALT_PRESSED});
    Waitable* input[] = {&console_->input_waitable()};
    EXPECT_EQ(wait_any_for(input, 10000), 0);

    const InputRecord down = console_->read_input();
    EXPECT_EQ(down, key_record({.key_down = true, .repeat_count = 1, .virtual_key = VK_F1,
                                .scan_code = 0x3B, .ascii_char = 0, .control_state = LEFT_ALT_PRESSED}));
    EXPECT_FALSE(console_->read_input().key.key_down) << "key-up events are passed on, not dropped";
    // Each read took one event, in the order they were queued. With the queue empty the handle is
    // no longer signalled.
    EXPECT_EQ(wait_any_for(input, 0), -1);
}

// Works on records built by hand and needs no console, hence a plain TEST without the fixture.
TEST(InputRecordFromConsole, CarriesEveryFieldOfAKeyEventAndSortsTheOtherKinds) {
    INPUT_RECORD key{};
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent = {TRUE, 3, VK_RETURN, 0x1C, {0}, ENHANCED_KEY | NUMLOCK_ON};
    key.Event.KeyEvent.uChar.AsciiChar = '\r';
    EXPECT_EQ(input_record_from_console(key),
              key_record({.key_down = true, .repeat_count = 3, .virtual_key = VK_RETURN, .scan_code = 0x1C,
                          .ascii_char = '\r', .control_state = ENHANCED_KEY | NUMLOCK_ON}));

    INPUT_RECORD high_byte = key;
    // CHAR is signed here, so 0xE9 is stored as -23. The conversion must go through an unsigned
    // byte to give 233 and not a negative or sign-extended value.
    high_byte.Event.KeyEvent.uChar.AsciiChar = static_cast<CHAR>(0xE9);
    EXPECT_EQ(input_record_from_console(high_byte).key.ascii_char, 0xE9) << "code-page bytes above 127 kept";

    INPUT_RECORD resized{};
    resized.EventType = WINDOW_BUFFER_SIZE_EVENT;
    EXPECT_EQ(input_record_from_console(resized).kind, InputKind::window_resized);
    INPUT_RECORD focus{};
    focus.EventType = FOCUS_EVENT;
    EXPECT_EQ(input_record_from_console(focus).kind, InputKind::other);
}

}  // namespace
}  // namespace varnel::platform::win32
