// Drawing the key pop-up and reading its answer.
#include "session/key_question.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/terminal_safe_text.h"
#include "widgets/console_style.h"
#include "widgets/input_box.h"

namespace varnel::session {

namespace {

using namespace widgets;

// Shows framed pop-ups on the console and blocks until the user answers. A question starts as a
// list of text rows, which draw_box frames at a fixed place; a key loop or a password input then
// reads the answer, and the rows are blanked before the result goes back to the caller. The row
// list ties these steps together: the frame takes two rows more than the list holds, and the
// blanking has to count the same rows. What stood under a box is not saved, so it is gone
// afterwards.
constexpr int BOX_LEFT = 2;
constexpr int BOX_WIDTH = 76;
// The frame covers columns 2 to 77. Text starts at column 4 and may be 72 wide, so it ends at
// column 75 and leaves one blank column before the right border.
constexpr int TEXT_WIDTH = BOX_WIDTH - 4;
constexpr int BOX_TOP = 7;

// A long text (a file's path) over as many rows as it needs.
void add_wrapped(std::vector<std::string>& lines, const std::string& text) {
    // Cuts by length alone, not at spaces: 150 characters become rows of 72, 72 and 6. An empty
    // text adds no row.
    for (std::size_t at = 0; at < text.size(); at += TEXT_WIDTH) lines.push_back(text.substr(at, TEXT_WIDTH));
}

// Builds the rows for either kind of question. Rows are not wrapped here except for the file path,
// so anything past TEXT_WIDTH is cut when draw_box writes it.
std::vector<std::string> question_lines(const protocol::KeyQuestion& question) {
    std::vector<std::string> lines;
    const std::string endpoint = platform::terminal_safe_text(question.endpoint);
    const std::string owner = question.relay ? "relay" : "server";
    if (question.kind == protocol::KeyQuestion::Kind::unknown) {
        lines.push_back("The " + owner + " " + endpoint + " shows a key not seen before:");
        lines.push_back("  " + platform::terminal_safe_text(question.fingerprint));
        lines.push_back("");
        // Both ways an administrator can see the key the running program uses.
        const std::string program = question.relay ? "varnel-relay" : "varnel-agent";
        lines.push_back("Compare it with the \"TLS key\" line in the " + owner + "'s log, or with");
        lines.push_back("what `" + program + " --fingerprint` prints on the " + owner + ".");
        lines.push_back("Trust this key and remember it?  Y: yes   N or Esc: no");
    } else {
        lines.push_back("WARNING: the key of " + endpoint + " has CHANGED.");
        lines.push_back("It is now " + platform::terminal_safe_text(question.fingerprint));
        lines.push_back("Someone may be posing as the " + owner + ". Nothing was sent to it.");
        lines.push_back("If the " + owner + "'s key was changed on purpose, remove line " + std::to_string(question.line) +
                        " of");
        // The path gets rows of its own, because the user needs all of it to find the line to
        // remove and a single row would be cut at 72 characters.
        add_wrapped(lines, platform::terminal_safe_text(question.file));
        lines.push_back("and connect again.                               Press Enter...");
    }
    return lines;
}

// The height follows from the rows: five lines give a frame over rows 7 to 13 with the text on
// rows 8 to 12. Nothing here limits the height, so a caller with a variable number of lines has to
// keep it small enough for the screen.
void draw_box(const std::string& title, const std::vector<std::string>& lines) {
    auto& console = platform::console();
    const int height = static_cast<int>(lines.size()) + 2;
    for (int row = BOX_TOP; row < BOX_TOP + height; ++row) {
        const bool edge = row == BOX_TOP || row == BOX_TOP + height - 1;
        const std::uint8_t left = row == BOX_TOP ? BOX_TOP_LEFT : edge ? BOX_BOTTOM_LEFT : BOX_VERTICAL;
        const std::uint8_t right = row == BOX_TOP ? BOX_TOP_RIGHT : edge ? BOX_BOTTOM_RIGHT : BOX_VERTICAL;
        const std::uint8_t middle = edge ? BOX_HORIZONTAL : ' ';
        platform::write_text(console, {BOX_LEFT, row}, frame_row(BOX_WIDTH, left, middle, right));
        console.fill_attribute({BOX_LEFT, row}, ATTR_FRAME, BOX_WIDTH);
    }
    // Written after the frame, since the title sits on the top border and drawing that row later
    // would wipe it out.
    platform::write_text(console, {BOX_LEFT + 2, BOX_TOP}, " " + title + " ");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int row = BOX_TOP + 1 + static_cast<int>(i);
        platform::write_text(console, {BOX_LEFT + 2, row}, lines[i].substr(0, TEXT_WIDTH));
        // Starts one column inside the frame and is two narrower than it, so both borders keep the
        // frame's colour.
        console.fill_attribute({BOX_LEFT + 1, row}, ATTR_INTERIOR, BOX_WIDTH - 2);
    }
    // The current settings are read first so that only the visibility changes.
    platform::CursorInfo cursor = console.cursor_info();
    cursor.visible = false;
    console.set_cursor_info(cursor);
}

std::vector<std::string> plain_question_lines(const protocol::PlainQuestion& question) {
    std::vector<std::string> lines = {
        platform::terminal_safe_text(question.endpoint) + " does not offer a private session.",
        "Anyone on the network can read this session and try your password.",
    };
    if (question.relay) lines.push_back("(Reached through the relay, which does not change that.)");
    // The addresses are compared for the user only when both are known; with one of them empty the
    // sentence would have a gap.
    if (!question.recorded_address.empty() && !question.address.empty()) {
        lines.push_back("It was remembered at " + platform::terminal_safe_text(question.recorded_address) + ", not at " +
                        platform::terminal_safe_text(question.address) + ".");
    }
    lines.push_back("Continue in the clear? Y: yes, remember / O: once / N or Esc: no");
    return lines;
}

// Blanks whole screen rows, from column 0 and not just the frame's width, as one run of cells. The
// height must include both border rows.
void clear_box_rows(int height) {
    platform::console().fill_chars({0, BOX_TOP}, ' ', height * platform::SCREEN_COLUMNS);
    platform::console().fill_attribute({0, BOX_TOP}, ATTR_SCREEN, height * platform::SCREEN_COLUMNS);
}

// Y, N, Enter or Escape.
char read_answer(bool yes_no) {
    for (;;) {
        const platform::InputRecord record = platform::console().read_input();
        // Key releases and records that are not keys are skipped, so letting go of an earlier key
        // does not answer the question.
        if (!record.is_key_down()) continue;
        const char c = static_cast<char>(record.key.ascii_char);
        if (record.key.virtual_key == platform::VK_ESCAPE) return 'N';
        if (yes_no && (c == 'y' || c == 'Y')) return 'Y';
        if (yes_no && (c == 'n' || c == 'N')) return 'N';
        // In a notice Enter also gives N. No path returns Y when yes_no is false, which is why a
        // changed key can't be accepted from its warning.
        if (!yes_no && record.key.virtual_key == platform::VK_RETURN) return 'N';
    }
}

// A notice that only needs reading: shown until Enter or Escape, then its rows are blanked.
void tell_in_box(const std::string& title, std::vector<std::string> lines) {
    // Added before drawing, so that the height used for blanking below counts this row too.
    lines.push_back("                                                 Press Enter...");
    draw_box(title, lines);
    read_answer(false);
    clear_box_rows(static_cast<int>(lines.size()) + 2);
}

}  // namespace

bool ask_about_server_key(const protocol::KeyQuestion& question) {
    const bool unknown = question.kind == protocol::KeyQuestion::Kind::unknown;
    const std::vector<std::string> lines = question_lines(question);
    draw_box(unknown ? "Unknown server key" : "Server key changed", lines);
    // An unknown key takes Y or N; a changed one is only a notice, so the result is then false
    // whichever key closes it.
    const bool trusted = read_answer(unknown) == 'Y';
    clear_box_rows(static_cast<int>(lines.size()) + 2);
    return trusted;
}

protocol::PlainAnswer ask_about_plain_server(const protocol::PlainQuestion& question) {
    const std::vector<std::string> lines = plain_question_lines(question);
    draw_box("Not private", lines);
    protocol::PlainAnswer answer = protocol::PlainAnswer::refuse;
    // A key press counts as an answer until the default case takes that back, so other keys, Enter
    // among them, leave the question open.
    for (bool answered = false; !answered;) {
        const platform::InputRecord record = platform::console().read_input();
        if (!record.is_key_down()) continue;
        answered = true;
        // Escape is recognised by its virtual key and turned into N, so that it shares the
        // refusing case.
        switch (record.key.virtual_key == platform::VK_ESCAPE ? 'N' : record.key.ascii_char) {
        case 'y': case 'Y': answer = protocol::PlainAnswer::remember; break;
        case 'o': case 'O': answer = protocol::PlainAnswer::once; break;
        case 'n': case 'N': answer = protocol::PlainAnswer::refuse; break;
        default: answered = false; break;
        }
    }
    clear_box_rows(static_cast<int>(lines.size()) + 2);
    return answer;
}

void tell_not_private(const std::string& endpoint) {
    tell_in_box("Not private",
                {"The session with " + platform::terminal_safe_text(endpoint) + " is not private: anyone on the",
                 "network can read it. It runs in the clear as you chose for this server."});
}

void tell_file_problems(const std::vector<std::string>& problems) {
    // The box fits between its top and the screen's last row; the rest is counted.
    constexpr std::size_t MOST_ROWS = 12;
    std::vector<std::string> lines = {
        "These lines of the known-servers file could not be read. They are kept",
        "in the file as they are, and no server is trusted by them:",
    };
    // Counts problems, not rows, because one long problem can take several rows.
    std::size_t shown = 0;
    for (const std::string& problem : problems) {
        std::vector<std::string> rows;
        add_wrapped(rows, platform::terminal_safe_text(problem));
        // A problem is shown whole or not at all, and the first that does not fit ends the list.
        // The two opening lines count as well, which leaves ten rows: of twelve one-row problems
        // ten are shown and the last line says 2 more.
        if (lines.size() + rows.size() > MOST_ROWS) break;
        lines.insert(lines.end(), rows.begin(), rows.end());
        ++shown;
    }
    if (shown < problems.size()) lines.push_back("... and " + std::to_string(problems.size() - shown) + " more.");
    tell_in_box("Known servers", std::move(lines));
}

bool confirm_changed_server(const std::string& why, std::string_view password) {
    const std::vector<std::string> lines = {
        "The link came back to a server that sent " + platform::terminal_safe_text(why) + ".",
        "It may be a stand-in. Nothing has been sent to it yet.",
        "Type the password to log in to it anyway, or press Esc to stop.",
    };
    draw_box("Server changed", lines);
    // The first row under the frame: three lines fill rows 7 to 11 with their borders, so the
    // input starts at row 12.
    const int input_row = BOX_TOP + static_cast<int>(lines.size()) + 2;
    const std::optional<platform::SecretText> typed = widgets::input_box("Password:", 16, input_row, 32, true);
    // Spans the frame and three rows from the input's first one: 12 + 3 - 7 gives 8, rows 7 to 14.
    // They are blanked before the answer is checked, so every return leaves them empty.
    const int height = input_row + 3 - BOX_TOP;
    platform::console().fill_chars({0, BOX_TOP}, ' ', height * platform::SCREEN_COLUMNS);
    platform::console().fill_attribute({0, BOX_TOP}, ATTR_SCREEN, height * platform::SCREEN_COLUMNS);
    // The equal length checked here is what lets the loop below index both texts with one counter.
    if (!typed || typed->size() != password.size()) return false;
    // Compared in full whatever the first difference, like any password check.
    unsigned char difference = 0;
    // Equal bytes give 0 and a differing bit, once set, stays set: a against c leaves 2, whatever
    // follows.
    for (std::size_t i = 0; i < password.size(); ++i) {
        difference |= static_cast<unsigned char>(typed->view()[i] ^ password[i]);
    }
    return difference == 0;
}

}  // namespace varnel::session
