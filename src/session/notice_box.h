// A framed notice over the middle of the screen, in the message box's colours: what the program
// is doing while the user waits on it (connecting, or waiting out an outage).
#pragma once

#include <string>

namespace varnel::session {

// Rows 10 to 13, the message box's. Two text lines; longer ones are cut to the screen. Kept in
// view on a short terminal. The first notice keeps what it covers; a notice that follows it is
// drawn over that, not over the first. Main thread, as everything below.
void show_notice_box(const std::string& first_line, const std::string& second_line);

// Puts back what the first notice covered, so that a message box drawn next looks as it is drawn
// on its own; nothing when no notice is up.
void take_down_notice_box();

// Drops what the notice covered without putting it back: the screen was painted over whole.
void forget_notice_box();

}  // namespace varnel::session
