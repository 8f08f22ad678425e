// The console core every backend shares: runs clipped to the screen, the off-screen cursor refused,
// and changes reported only when something changed (what the terminal's painter relies on).
#include "platform/console_grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::platform {
namespace {

// Checks the console grid as a screen of 80 columns and 25 rows whose cells each hold a byte and
// an attribute. Runs are expected to flow from one row to the next and to be cut at the last cell,
// for writes, fills and reads alike. Setters return whether they changed anything, and the tests
// rely on that result as well as on the cells read back. The helper here collects bytes along a
// single row and does not wrap.
std::string bytes_from(const ConsoleGrid& grid, Coord at, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += static_cast<char>(grid.cell({at.x + i, at.y}).byte);
    return bytes;
}

TEST(ConsoleGridTest, ACursorOffTheScreenIsRefusedAndStaysWhereItWas) {
    struct CursorCase {
        const char* name;
        Coord at;
        bool accepted;
    };
    // Columns and rows count from 0, so {79, 24} is the last position accepted. A coordinate of
    // 255 is how the hidden rows put the cursor off the screen.
    const CursorCase cases[] = {
        {"the first cell", {0, 0}, true},
        {"the last cell", {79, 24}, true},
        {"hidden column", {255, 10}, false},
        {"hidden row", {10, 255}, false},
        {"one column past", {80, 0}, false},
        {"one row past", {0, 25}, false},
        {"negative", {-1, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleGrid grid;
        // The start differs from every position in the table, so a refused move can be told from
        // an accepted one.
        grid.set_cursor_position({7, 3});
        EXPECT_EQ(accepts_cursor_position(c.at), c.accepted);
        // The result means "moved", not "accepted": an accepted position equal to the current one
        // would give false.
        EXPECT_EQ(grid.set_cursor_position(c.at), c.accepted && !(c.at == Coord{7, 3}));
        EXPECT_EQ(grid.cursor_position(), (c.accepted ? c.at : Coord{7, 3}));
    }
}

TEST(ConsoleGridTest, RunsContinueOnTheNextRowAndStopAtTheLastCell) {
    struct RunCase {
        const char* name;
        Coord at;
        int count;
        CellRun run;
    };
    // The first index is row * 80 + column: {3, 2} gives 163 and {78, 3} gives 318. {75, 24} gives
    // 1995, and with 2000 cells only 5 of the 100 fit. {80, 0} has to be refused before that sum,
    // which would otherwise name the first cell of row 1.
    const RunCase cases[] = {
        {"within a row", {3, 2}, 4, {163, 4}},
        {"across a row end", {78, 3}, 4, {318, 4}},
        {"past the last cell", {75, 24}, 100, {1995, 5}},
        {"starting off the screen", {80, 0}, 5, {0, 0}},
        {"starting below the screen", {0, 25}, 5, {0, 0}},
        {"nothing to write", {0, 0}, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CellRun run = clip_to_screen(c.at, c.count);
        EXPECT_EQ(run.first, c.run.first);
        EXPECT_EQ(run.count, c.run.count);
    }

    ConsoleGrid grid;
    // Only 70 of the 100 characters fit between column 10 and the end of the last row.
    grid.fill_chars({10, 24}, '#', 100);
    EXPECT_EQ(bytes_from(grid, {8, 24}, 3), "  #");
    EXPECT_EQ(bytes_from(grid, {75, 24}, 5), "#####");
    const std::uint8_t frame[] = {201, 205, 187};
    // The first byte takes the last column of row 0; 205 and 187 continue at columns 0 and 1 of
    // row 1, where they read back as CD and BB.
    grid.write_chars({79, 0}, frame);
    EXPECT_EQ(grid.cell({79, 0}).byte, 201);
    EXPECT_EQ(bytes_from(grid, {0, 1}, 3), "\xCD\xBB ");
    EXPECT_EQ(grid.cell({80, 0}), Cell{}) << "off the screen reads as a blank cell";
}

TEST(ConsoleGridTest, CellsReadBackAsWrittenAndAReadStopsAtTheLastCell) {
    ConsoleGrid grid;
    const std::uint8_t text[] = {'x', 'y', 'z'};
    const std::uint16_t colours[] = {0x1F, 0x2E, 0x3D};
    // Starting at {79, 23}, the first entry ends that row and the other two open row 24, so
    // attributes must wrap just as characters do.
    grid.write_chars({79, 23}, text);
    grid.write_attributes({79, 23}, colours);

    std::vector<std::uint8_t> bytes(3);
    std::vector<std::uint16_t> attributes(3);
    grid.read_cells({79, 23}, bytes, attributes);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'x', 'y', 'z'})) << "a read continues on the next row";
    EXPECT_EQ(attributes, (std::vector<std::uint16_t>{0x1F, 0x2E, 0x3D}));

    // The fillers '-' and 0 differ from a fresh cell's blank and 0x07, which shows which entries
    // the read touched. From {78, 24} just two cells remain.
    std::vector<std::uint8_t> tail(4, '-');
    std::vector<std::uint16_t> tail_attributes(4, 0);
    grid.read_cells({78, 24}, tail, tail_attributes);
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{' ', ' ', '-', '-'})) << "entries past the last cell are left alone";
    EXPECT_EQ(tail_attributes, (std::vector<std::uint16_t>{0x07, 0x07, 0, 0}));
}

TEST(ConsoleGridTest, AChangeIsReportedOnlyWhenSomethingChanged) {
    ConsoleGrid grid;
    // A new grid is already blank with attribute 0x07, so even a fill of the whole screen changes
    // nothing.
    EXPECT_FALSE(grid.fill_chars({0, 0}, ' ', SCREEN_CELLS)) << "blank over blank";
    EXPECT_FALSE(grid.fill_attribute({0, 0}, 0x07, SCREEN_CELLS));
    EXPECT_TRUE(grid.fill_attribute({0, 5}, 0x1F, 3));
    const std::vector<std::uint16_t> same = {0x1F, 0x1F, 0x1F};
    // The cells are compared by value, so writing what a fill has already put there is no change.
    EXPECT_FALSE(grid.write_attributes({0, 5}, same));
    const std::uint8_t text[] = {'a', 'b'};
    EXPECT_TRUE(grid.write_chars({0, 0}, text));
    EXPECT_FALSE(grid.write_chars({0, 0}, text));
    EXPECT_FALSE(grid.write_chars({80, 0}, text)) << "nothing written off the screen";

    EXPECT_TRUE(grid.set_cursor_position({4, 4}));
    EXPECT_FALSE(grid.set_cursor_position({4, 4}));
    EXPECT_TRUE(grid.set_cursor_info({60, false}));
    EXPECT_FALSE(grid.set_cursor_info({60, false}));
    EXPECT_TRUE(grid.set_title("SRV: MAIN"));
    EXPECT_FALSE(grid.set_title("SRV: MAIN"));
    EXPECT_EQ(grid.title(), "SRV: MAIN");
}

}  // namespace
}  // namespace varnel::platform
