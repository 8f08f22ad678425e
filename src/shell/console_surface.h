// The program's own console: preparing it once, the cleared screen, the title bar, the message box.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnel::shell {

// Attributes: background in the high nibble, foreground in the low one.
constexpr std::uint16_t ATTR_SCREEN = 0x10;     // black on blue: the cleared screen
constexpr std::uint16_t ATTR_BAR = 0x71;        // blue on light grey: title bar, message box
constexpr std::uint16_t ATTR_FRAME = 0x1E;      // yellow on blue: frames, titles, prompts
constexpr std::uint16_t ATTR_INTERIOR = 0x1F;   // bright white on blue: list text, typed text
constexpr std::uint16_t ATTR_PROGRESS = 0x17;   // light grey on blue: discovery progress

// Code page 437 box bytes.
constexpr std::uint8_t BOX_TOP_LEFT = 201;
constexpr std::uint8_t BOX_HORIZONTAL = 205;
constexpr std::uint8_t BOX_TOP_RIGHT = 187;
constexpr std::uint8_t BOX_VERTICAL = 186;
constexpr std::uint8_t BOX_BOTTOM_LEFT = 200;
constexpr std::uint8_t BOX_BOTTOM_RIGHT = 188;
constexpr std::uint8_t BOX_TEE_LEFT = 204;
constexpr std::uint8_t BOX_TEE_RIGHT = 185;
constexpr std::uint8_t BOX_THIN_VERTICAL = 179;
constexpr std::uint8_t ARROW_UP = 30;
constexpr std::uint8_t ARROW_DOWN = 31;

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
// blanks those rows. Returns at once, drawing nothing, when the slot is empty. Main thread only.
void show_error_box();

}  // namespace varnel::shell
