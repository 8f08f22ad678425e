// A screen as --dump prints it: plain text, text with SGR colours, or JSON with every cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "protocol/screen_decoder.h"

namespace varnel::shell {

struct ListedScreen {
    std::uint32_t id = 0;
    std::string name;
};

// Everything a dump shows, copied out of the session so that formatting needs no connection.
struct ScreenSnapshot {
    protocol::ScreenImage image{};
    std::uint8_t cursor_column = protocol::CURSOR_HIDDEN;
    std::uint8_t cursor_row = protocol::CURSOR_HIDDEN;
    std::string server_name;
    std::uint32_t screen_id = 0;
    std::string screen_name;
    std::uint32_t active_id = 0;
    std::vector<ListedScreen> screens;
    bool is_private = false;  // inside TLS with the server itself
};

enum class DumpFormat { text, ansi, json };

// The 25 rows as UTF-8, trailing blanks cut: what --wait-for matches and "text" prints.
std::vector<std::string> screen_rows(const protocol::ScreenImage& image, const platform::CodePageGlyphs& glyphs);

// The whole output of --dump, ending in a newline. Server texts reach the output with control
// characters replaced, so a server cannot send escape sequences to the reader's terminal.
std::string format_screen(const ScreenSnapshot& snapshot, DumpFormat format,
                          const platform::CodePageGlyphs& glyphs);

// "text", "ansi" or "json"; none for anything else.
std::optional<DumpFormat> dump_format_named(const std::string& name);

}  // namespace varnel::shell
