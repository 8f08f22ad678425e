// The escape sequences the terminal backend writes itself: the modes it sets and undoes, the title.
#pragma once

#include <string>
#include <string_view>

#include "platform/code_page.h"

namespace varnel::platform {

// The terminal's own strings for what ncurses does not do for us (empty where it has none).
struct TerminfoStrings {
    std::string_view keypad_on;              // smkx
    std::string_view keypad_off;             // rmkx
    std::string_view leave_alternate_screen; // rmcup
    std::string_view cursor_normal;          // cnorm
    std::string_view attributes_off;         // sgr0
};

struct ModeSequences {
    // Sent once the alternate screen is up: keypad application mode, the kitty keyboard flags,
    // win32-input-mode and, where titles are taken, the old title pushed.
    std::string enter;
    // Sent while still on the alternate screen, whose keyboard-protocol stack it pops.
    std::string leave;
    // Sent after the alternate screen is left: the old title back.
    std::string after_leave;
    // All that a dying process owes the terminal, for a signal handler to write in one go.
    std::string emergency;
};

ModeSequences mode_sequences(const TerminfoStrings& terminfo, bool takes_title);

// A terminfo string as plain bytes: padding such as "$<5>" is for slow serial lines only.
std::string strip_terminfo_padding(std::string_view capability);

// The OSC 0 sequence that shows `title`, whose bytes are in the console's code page. Control
// characters never get through, whatever the caller passed: they show as '?'.
std::string title_sequence(std::string_view title, const CodePageGlyphs& glyphs);

// Whether a terminal of this terminfo name shows an OSC 0 title rather than printing it.
bool terminal_takes_title(std::string_view terminal_name);

}  // namespace varnel::platform
