// A framed notice over the middle of the screen, in the message box's colours: what the program
// is doing while the user waits on it (connecting, or waiting out an outage).
#pragma once

#include <string>
#include <vector>

namespace varnel::session {

// Rows 10 to 13, the message box's, so that a message box that follows covers it and clears
// it whole. Two text lines; longer ones are cut to the screen. Kept in view on a short terminal.
void show_notice_box(const std::string& first_line, const std::string& second_line);

}  // namespace varnel::session
