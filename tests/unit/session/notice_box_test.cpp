// The notice box over whatever the screen shows: a notice after a wider one, and taking it down.
#include "session/notice_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_console_fixture.h"

namespace varnel::session {
namespace {

// Paints four rows with a letter and an attribute of their own, shows a wide notice and then a
// narrow one over them, and compares the rows with a copy taken before. Outside the narrow frame
// the painted letters must be back, and after the take-down the attributes too. Setup has to paint
// before it copies, as both checks measure against that copy.
constexpr int FIRST_ROW = 10;
constexpr int ROWS = 4;

class NoticeBoxTest : public test::MemoryConsoleTest {
protected:
    void SetUp() override {
        MemoryConsoleTest::SetUp();
        for (int row = FIRST_ROW; row < FIRST_ROW + ROWS; ++row) {
            platform::write_text(*screen, {0, row}, std::string(platform::SCREEN_COLUMNS, static_cast<char>('a' + row)));
            screen->fill_attribute({0, row}, static_cast<std::uint16_t>(0x10 + row), platform::SCREEN_COLUMNS);
        }
        before_ = rows();
    }
    void TearDown() override {
        forget_notice_box();
        MemoryConsoleTest::TearDown();
    }

    std::vector<std::string> rows() const {
        std::vector<std::string> shown;
        for (int row = FIRST_ROW; row < FIRST_ROW + ROWS; ++row) {
            std::string attributes;
            for (std::uint16_t attribute : screen->row_attributes(row)) attributes += std::to_string(attribute) + ",";
            // The cell bytes come first, so the first SCREEN_COLUMNS characters of an entry are
            // the row's text; the test cuts them out by that length.
            shown.push_back(screen->row_bytes(row) + "|" + attributes);
        }
        return shown;
    }

    std::vector<std::string> before_;
};

TEST_F(NoticeBoxTest, ANarrowerNoticeLeavesNoEdgeOfTheWiderOneAndTakingItDownRestoresTheScreen) {
    show_notice_box("Connecting to a.rather.long.host.name.example:2034 via relay 10.0.0.1:2035...",
                    "Escape cancels");
    show_notice_box("Link down: next attempt in 5 s", "Escape gives up");
    const std::string top = screen->row_bytes(FIRST_ROW);
    const std::size_t left = top.find('\xC9');  // the narrow notice's top left corner
    ASSERT_NE(left, std::string::npos) << top;
    // The rows hold the letters k to n, so a corner byte can come only from a frame. Without the
    // assertion, npos + 1 would wrap to 0 and the comparison below would take in the whole row.
    const std::size_t right = top.find('\xBB');
    ASSERT_NE(right, std::string::npos) << top;
    for (int row = FIRST_ROW; row < FIRST_ROW + ROWS; ++row) {
        const std::string shown = screen->row_bytes(row);
        const std::string under = before_[static_cast<std::size_t>(row - FIRST_ROW)].substr(0, platform::SCREEN_COLUMNS);
        EXPECT_EQ(shown.substr(0, left), under.substr(0, left)) << "row " << row;
        EXPECT_EQ(shown.substr(right + 1), under.substr(right + 1)) << "row " << row;
    }

    take_down_notice_box();
    // Compares attributes as well as characters, so a box that put back the text but left its
    // colours would fail here.
    EXPECT_EQ(rows(), before_);
    take_down_notice_box();  // nothing up: nothing changes
    EXPECT_EQ(rows(), before_);
}

}  // namespace
}  // namespace varnel::session
