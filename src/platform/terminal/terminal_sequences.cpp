// Building the mode and title sequences; no I/O here, so each one can be checked byte by byte.
#include "platform/terminal/terminal_sequences.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace varnel::platform {
namespace {

constexpr std::string_view KEYPAD_APPLICATION = "\x1b=";  // DECKPAM: keypad operators as SS3
constexpr std::string_view KEYPAD_NUMERIC = "\x1b>";      // DECKPNM
// Flags 1 + 4 + 8 + 16. "Disambiguate" (1) alone makes Escape unambiguous but leaves the keypad
// operators as plain text, so keypad * + - / could not be told from the main keys: "all keys as
// escape codes" (8) reports them by their keypad codes with the NumLock state, "associated
// text" (16) keeps the character each key types, "alternate keys" (4) adds the base-layout key
// that the virtual-key code follows.
constexpr std::string_view KITTY_KEYBOARD_PUSH = "\x1b[>29u";
constexpr std::string_view KITTY_KEYBOARD_POP = "\x1b[<u";
constexpr std::string_view WIN32_INPUT_ON = "\x1b[?9001h";
constexpr std::string_view WIN32_INPUT_OFF = "\x1b[?9001l";
constexpr std::string_view TITLE_PUSH = "\x1b[22;0t";
constexpr std::string_view TITLE_POP = "\x1b[23;0t";
constexpr std::string_view CURSOR_VISIBLE = "\x1b[?25h";
constexpr std::string_view ATTRIBUTES_RESET = "\x1b[0m";
constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";

constexpr std::size_t TITLE_LIMIT = 255;  // bytes of title text; longer ones are cut

// Terminals known to print an OSC string instead of taking it as a title; real VTs ("vt100",
// "vt220") are matched by their digit, so that "vte" is not.
constexpr std::array<std::string_view, 3> NO_TITLE_PREFIXES = {"linux", "dumb", "cons"};

// Appends `wanted` unless the terminal's own string already holds it.
std::string with(std::string_view capability, std::string_view wanted) {
    std::string result = strip_terminfo_padding(capability);
    if (result.find(wanted) == std::string::npos) result += wanted;
    return result;
}

std::string or_default(std::string_view capability, std::string_view fallback) {
    std::string result = strip_terminfo_padding(capability);
    return result.empty() ? std::string(fallback) : result;
}

bool is_control(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0);
}

}  // namespace

ModeSequences mode_sequences(const TerminfoStrings& terminfo, bool takes_title) {
    ModeSequences sequences;
    sequences.enter = with(terminfo.keypad_on, KEYPAD_APPLICATION);
    sequences.enter += KITTY_KEYBOARD_PUSH;
    sequences.enter += WIN32_INPUT_ON;
    if (takes_title) sequences.enter += TITLE_PUSH;

    sequences.leave = std::string(KITTY_KEYBOARD_POP);
    sequences.leave += WIN32_INPUT_OFF;
    sequences.leave += with(terminfo.keypad_off, KEYPAD_NUMERIC);

    if (takes_title) sequences.after_leave = TITLE_POP;

    sequences.emergency = std::string(ATTRIBUTES_RESET) + sequences.leave;
    sequences.emergency += or_default(terminfo.leave_alternate_screen, LEAVE_ALTERNATE_SCREEN);
    sequences.emergency += with(terminfo.cursor_normal, CURSOR_VISIBLE);
    sequences.emergency += or_default(terminfo.attributes_off, ATTRIBUTES_RESET);
    sequences.emergency += sequences.after_leave;
    return sequences;
}

std::string strip_terminfo_padding(std::string_view capability) {
    std::string plain;
    for (std::size_t i = 0; i < capability.size(); ++i) {
        if (capability.substr(i, 2) == "$<") {
            std::size_t end = capability.find('>', i);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        plain += capability[i];
    }
    return plain;
}

std::string title_sequence(std::string_view title, const CodePageGlyphs& glyphs) {
    std::string sequence = "\x1b]0;";
    for (char byte : title.substr(0, TITLE_LIMIT)) {
        auto value = static_cast<unsigned char>(byte);
        char32_t code_point = value < 0x80 ? value : glyphs.glyph(value);
        sequence += is_control(code_point) ? "?" : utf8_encode(code_point);
    }
    sequence += '\a';
    return sequence;
}

bool terminal_takes_title(std::string_view terminal_name) {
    bool real_vt = terminal_name.starts_with("vt") && terminal_name.size() > 2 &&
                   std::isdigit(static_cast<unsigned char>(terminal_name[2]));
    return !real_vt &&
           std::none_of(NO_TITLE_PREFIXES.begin(), NO_TITLE_PREFIXES.end(),
                        [&](std::string_view prefix) { return terminal_name.starts_with(prefix); });
}

}  // namespace varnel::platform
