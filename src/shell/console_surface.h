// The program's own console: preparing it once, the cleared screen, the title bar, the message box.
#pragma once

#include <cstdint>
#include <string_view>

#include "widgets/console_style.h"

namespace varnel::shell {

// The attributes and box bytes live with the widgets, below this layer; the shell names them as its own.
using widgets::ATTR_SCREEN;
using widgets::ATTR_BAR;
using widgets::ATTR_FRAME;
using widgets::ATTR_INTERIOR;
using widgets::ATTR_PROGRESS;
using widgets::BOX_TOP_LEFT;
using widgets::BOX_HORIZONTAL;
using widgets::BOX_TOP_RIGHT;
using widgets::BOX_VERTICAL;
using widgets::BOX_BOTTOM_LEFT;
using widgets::BOX_BOTTOM_RIGHT;
using widgets::BOX_TEE_LEFT;
using widgets::BOX_TEE_RIGHT;
using widgets::BOX_THIN_VERTICAL;
using widgets::ARROW_UP;
using widgets::ARROW_DOWN;

// The texts after the tags of the version and notice strings kept in the program file.
std::string_view version_text();
std::string_view notice_text();

// Takes a console of its own, sets its code page and input mode and sizes it to 80 x 25. Runs
// once, on the main thread, against the installed console. Reports nothing.
void prepare_console();

// Blanks all 2000 cells with the attribute and hides the cursor.
void clear_screen(std::uint16_t attribute);

// Rows 0 to 2: the framed bar with the program name, version and notice.
void draw_title_bar();

// Shows the error slot in a box on rows 10 to 13 and waits for Enter; then clears the slot and
// blanks those rows. The slot's detail, when it has one, takes rows of its own under the text,
// and the box grows down by as many. Returns at once, drawing nothing, when the slot is empty. Main thread only.
void show_error_box();

}  // namespace varnel::shell
