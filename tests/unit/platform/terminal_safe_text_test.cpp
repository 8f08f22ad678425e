// The one rule for showing text from outside: which bytes a terminal could obey, and that only
// those are replaced.
#include "platform/terminal_safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::platform {
namespace {

struct SafeTextCase {
    const char* name;
    std::string text;
    std::string shown;
};

TEST(TerminalSafeText, ControlBytesBecomeQuestionMarksAndNothingElseChanges) {
    const SafeTextCase cases[] = {
        {"printable ASCII stays", "ALPHA-1 (saved) ~", "ALPHA-1 (saved) ~"},
        {"C0 controls, ESC and BEL among them", std::string("a\x1B[2Jb\x07\x00", 8), "a?[2Jb??"},
        {"DEL", "x\x7Fy", "x?y"},
        {"C1 controls: CSI, OSC and the range's ends", "\x9B""31m\x9D\x80\x9F", "?31m???"},
        {"the UTF-8 form of a C1 control loses its control byte", "\xC2\x9B""2J", "\xC2?2J"},
        {"code-page glyphs and UTF-8 letters stay", "\xA0\xB0\xDB\xFF \xC3\xA9", "\xA0\xB0\xDB\xFF \xC3\xA9"},
        {"nothing", "", ""},
    };
    for (const SafeTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_safe_text(c.text), c.shown);
    }
}

}  // namespace
}  // namespace varnel::platform
