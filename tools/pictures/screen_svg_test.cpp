// Terminal output drawn as SVG: colours in the PC palette, text placed by cell and escaped, frames
// joined across cells. Cells are 10 x 20 px inside an 8 px margin, so the cell at column c and
// row r starts at (8 + 10c, 8 + 20r) and its text sits on y = 23 + 20r.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pictures/replay_picture.h"
#include "pictures/screen_svg.h"

namespace varnel::pictures {
namespace {

std::string svg_of(const std::string& output) {
    test::ReplayTerminal terminal(80, 25);
    terminal.feed("\x1b[?25l" + output);
    return screen_svg(picture_of(terminal, 80, 25));
}

struct DrawingCase {
    const char* name;
    std::string output;
    std::vector<std::string> expected;
};

void PrintTo(const DrawingCase& drawing, std::ostream* out) { *out << drawing.name; }

class Drawing : public testing::TestWithParam<DrawingCase> {};

TEST_P(Drawing, HasTheExpectedShapes) {
    const std::string svg = svg_of(GetParam().output);
    for (const std::string& part : GetParam().expected) EXPECT_NE(svg.find(part), std::string::npos) << part << "\n" << svg;
}

INSTANTIATE_TEST_SUITE_P(
    ScreenSvg, Drawing,
    testing::Values(
        // ANSI 3 is the PC's brown and 4 its blue; a colour mix-up shows here first.
        DrawingCase{"PcColours", "\x1b[0;33;44mAB\x1b[0;97;41mC",
                    {"<g fill=\"#00a\"><rect x=\"8\" y=\"8\" width=\"20\" height=\"20\"/></g>",
                     "<g fill=\"#a00\"><rect x=\"28\" y=\"8\" width=\"10\" height=\"20\"/></g>",
                     "<g fill=\"#a50\"><text x=\"8 18\" y=\"23\">AB</text></g>",
                     "<g fill=\"#fff\"><text x=\"28\" y=\"23\">C</text></g>"}},
        // Every character keeps its column: a single blank stays in the run as one that no
        // renderer collapses; a longer gap starts a new run at its own column.
        DrawingCase{"BlanksKeepColumns", "A B  C",
                    {"<text x=\"8 18 28\" y=\"23\">A\u00A0B</text>", "<text x=\"58\" y=\"23\">C</text>"}},
        DrawingCase{"MarkupEscaped", "a<b&c>", {">a&lt;b&amp;c&gt;</text>"}},
        // Equal runs on neighbouring rows share one rectangle.
        DrawingCase{"BackgroundAcrossRows", "\x1b[0;44m  \r\n  ",
                    {"<g fill=\"#00a\"><rect x=\"8\" y=\"8\" width=\"20\" height=\"40\"/></g>"}},
        // A double frame: each line of the top edge is one line from corner to corner, and the
        // outer left line turns down from the same point.
        DrawingCase{"DoubleFrameJoins", "\x1b[0;37;40m╔═╗\r\n╚═╝",
                    {"M10.5 15.5H35.5", "M15.5 20.5H30.5", "M10.5 15.5V40.5"}},
        // A single line meets the double line it runs into, not the centre between them.
        DrawingCase{"SingleMeetsDouble", "\x1b[0;37;40m─╢", {"M8 18H20.5"}},
        DrawingCase{"ShadeAndBlock", "\x1b[0;92;44m██▒",
                    {"<rect x=\"8\" y=\"8\" width=\"20\" height=\"20\" fill=\"#5f5\"/>",
                     "<rect x=\"28\" y=\"8\" width=\"10\" height=\"20\" fill=\"#5f5\" fill-opacity=\"0.5\"/>"}}),
    [](const testing::TestParamInfo<DrawingCase>& info) { return std::string(info.param.name); });

TEST(ScreenSvg, TheCursorIsDrawnOnlyWhileShown) {
    test::ReplayTerminal terminal(80, 25);
    terminal.feed("\x1b[0;37;40m\x1b[2;3H");
    const std::string underline = "<rect x=\"28\" y=\"45\" width=\"10\" height=\"3\" fill=\"#aaa\"/>";
    EXPECT_NE(screen_svg(picture_of(terminal, 80, 25)).find(underline), std::string::npos);
    terminal.feed("\x1b[?25l");
    EXPECT_EQ(screen_svg(picture_of(terminal, 80, 25)).find(underline), std::string::npos);
}

}  // namespace
}  // namespace varnel::pictures
