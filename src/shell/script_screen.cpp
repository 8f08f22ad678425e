// Formatting a screen image for --dump: text rows, SGR colours, and JSON with cells and attributes.
#include "shell/script_screen.h"


#include "platform/console.h"
#include "platform/json_text.h"

namespace varnel::shell {
namespace {

using platform::json_string_literal;

// Turns a ScreenSnapshot into the output of --dump, with no state kept between calls.
// format_screen picks the form: ansi_rows, json_screen, or the lines of screen_rows joined. They
// all read the image through character_at and attribute_at and turn code page bytes into UTF-8
// with glyph_text. kept_cells decides where a row ends for text and colour, while the JSON cells
// and attributes keep the full width.
constexpr int COLUMNS = platform::SCREEN_COLUMNS;
constexpr int ROWS = platform::SCREEN_ROWS;

// The image holds the characters of all cells first, row by row, then all attributes. Row and
// column must be within ROWS and COLUMNS; nothing is checked here.
std::uint8_t character_at(const protocol::ScreenImage& image, int row, int column) {
    return image[static_cast<std::size_t>(row * COLUMNS + column)];
}

std::uint8_t attribute_at(const protocol::ScreenImage& image, int row, int column) {
    // The same cell order as the characters, one block of SCREEN_CELLS further on.
    return image[platform::SCREEN_CELLS + static_cast<std::size_t>(row * COLUMNS + column)];
}

// Must agree with glyph_text, which prints glyph 0 as a space, so that only cells that would print
// as spaces are cut.
bool blank_glyph(char32_t glyph) { return glyph == U' ' || glyph == 0; }

// Windows colour nibble (1 blue, 2 green, 4 red) to the ANSI colour number (1 red, 2 green, 4 blue).
int ansi_colour(unsigned nibble) {
    // Red and blue swap places: 1 (blue) gives 4, 4 (red) gives 1, and 6 (red and green) gives 3.
    // The bright bit is masked off here and handled by sgr_for.
    constexpr int ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return ANSI[nibble & 7];
}

// The low nibble is the foreground, the high one the background, and bit 8 of each picks the
// bright range. 0x1E has foreground 14, so 90 + 3 = 93, and background 1, so 40 + 4 = 44:
// "0;93;44". The leading 0 clears what was set before.
std::string sgr_for(std::uint8_t attribute) {
    const unsigned foreground = attribute & 0x0F;
    const unsigned background = attribute >> 4;
    const int fg = (foreground & 8 ? 90 : 30) + ansi_colour(foreground);
    const int bg = (background & 8 ? 100 : 40) + ansi_colour(background);
    return "\033[0;" + std::to_string(fg) + ";" + std::to_string(bg) + "m";
}

// The number of cells a row keeps once its trailing blanks are cut; in colour a blank with a
// background other than black still shows, so it stays.
int kept_cells(const protocol::ScreenImage& image, const platform::CodePageGlyphs& glyphs, int row,
               bool coloured) {
    int kept = COLUMNS;
    // Walks in from the right edge; a row of blanks alone ends at 0.
    while (kept > 0) {
        const bool blank = blank_glyph(glyphs.glyph(character_at(image, row, kept - 1)));
        const bool dark = (attribute_at(image, row, kept - 1) & 0xF0) == 0;
        // A blank with attribute 0x17 has a blue background: it stays in colour output and is cut
        // in plain text.
        if (!blank || (coloured && !dark)) break;
        --kept;
    }
    return kept;
}

std::string glyph_text(const platform::CodePageGlyphs& glyphs, std::uint8_t byte) {
    const char32_t glyph = glyphs.glyph(byte);
    return platform::utf8_encode(glyph == 0 ? U' ' : glyph);
}

std::string ansi_rows(const protocol::ScreenImage& image, const platform::CodePageGlyphs& glyphs) {
    std::string out;
    for (int row = 0; row < ROWS; ++row) {
        const int kept = kept_cells(image, glyphs, row, true);
        // No attribute byte equals -1, so the first cell of each row sets its colours anew, as it
        // must after the reset that ends the row before.
        int last_attribute = -1;
        for (int column = 0; column < kept; ++column) {
            const std::uint8_t attribute = attribute_at(image, row, column);
            if (attribute != last_attribute) out += sgr_for(attribute);
            last_attribute = attribute;
            out += glyph_text(glyphs, character_at(image, row, column));
        }
        // Reset before the line end, so that a background does not run on past the row. An empty
        // row has set no colour.
        if (kept > 0) out += "\033[0m";
        out += '\n';
    }
    return out;
}

// A server's text for JSON, its bytes read as the code page's glyphs.
std::string json_string(std::string_view text, const platform::CodePageGlyphs& glyphs) {
    return json_string_literal(text, [&glyphs](unsigned char c) { return glyph_text(glyphs, c); });
}

std::string json_screen(const ScreenSnapshot& s, const platform::CodePageGlyphs& glyphs) {
    std::string out = "{\n  \"server\": " + json_string(s.server_name, glyphs);
    // The std::string is needed: two plain literals cannot be joined with +.
    out += ",\n  \"private\": " + std::string(s.is_private ? "true" : "false");
    out += ",\n  \"screen\": {\"id\": " + std::to_string(s.screen_id) +
           ", \"name\": " + json_string(s.screen_name, glyphs) + "}";
    out += ",\n  \"screens\": [";
    for (std::size_t i = 0; i < s.screens.size(); ++i) {
        // The separator goes before each entry, so no comma trails and an empty list is still
        // valid JSON.
        out += i == 0 ? "\n    " : ",\n    ";
        out += "{\"id\": " + std::to_string(s.screens[i].id) + ", \"name\": " +
               json_string(s.screens[i].name, glyphs) +
               ", \"active\": " + (s.screens[i].id == s.active_id ? "true" : "false") + "}";
    }
    out += "\n  ]";
    // One hidden coordinate hides the cursor. The position is then written as 0, 0, so the marker
    // value never reaches the reader.
    const bool visible = s.cursor_column != protocol::CURSOR_HIDDEN && s.cursor_row != protocol::CURSOR_HIDDEN;
    out += ",\n  \"cursor\": {\"column\": " + std::to_string(visible ? s.cursor_column : 0) +
           ", \"row\": " + std::to_string(visible ? s.cursor_row : 0) +
           ", \"visible\": " + (visible ? "true" : "false") + "}";
    out += ",\n  \"columns\": " + std::to_string(COLUMNS) + ", \"rows\": " + std::to_string(ROWS);
    out += ",\n  \"text\": [";
    const std::vector<std::string> rows = screen_rows(s.image, glyphs);
    // These rows are UTF-8 already, so they skip json_string, which would read their bytes through
    // the code page a second time.
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i == 0 ? "\n    " : ",\n    ") + json_string_literal(rows[i]);
    // Every cell, blanks included, so that a row's glyphs line up with its attributes.
    out += "\n  ],\n  \"cells\": [";
    for (int row = 0; row < ROWS; ++row) {
        std::string cells;
        // Each string has COLUMNS characters, but may have more bytes.
        for (int column = 0; column < COLUMNS; ++column) cells += glyph_text(glyphs, character_at(s.image, row, column));
        out += (row == 0 ? "\n    " : ",\n    ") + json_string_literal(cells);
    }
    out += "\n  ],\n  \"attributes\": [";
    for (int row = 0; row < ROWS; ++row) {
        out += row == 0 ? "\n    [" : ",\n    [";
        for (int column = 0; column < COLUMNS; ++column) {
            if (column > 0) out += ',';
            // The raw attribute byte as a decimal number, so 0x1E is written as 30.
            out += std::to_string(attribute_at(s.image, row, column));
        }
        out += ']';
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace

// Gives ROWS entries whatever the screen shows, a blank row as an empty string, so an index in the
// result is the row's number on the screen. ScriptRun compares rows by that index to tell which
// changed.
std::vector<std::string> screen_rows(const protocol::ScreenImage& image, const platform::CodePageGlyphs& glyphs) {
    std::vector<std::string> rows;
    for (int row = 0; row < ROWS; ++row) {
        std::string text;
        const int kept = kept_cells(image, glyphs, row, false);
        for (int column = 0; column < kept; ++column) text += glyph_text(glyphs, character_at(image, row, column));
        rows.push_back(std::move(text));
    }
    return rows;
}

std::string format_screen(const ScreenSnapshot& snapshot, DumpFormat format,
                          const platform::CodePageGlyphs& glyphs) {
    // There is no default case, so a compiler that checks enum switches can point here when a
    // format is added. Plain text leaves the switch and is built below.
    switch (format) {
        case DumpFormat::ansi: return ansi_rows(snapshot.image, glyphs);
        case DumpFormat::json: return json_screen(snapshot, glyphs);
        case DumpFormat::text: break;
    }
    std::string out;
    for (const std::string& row : screen_rows(snapshot.image, glyphs)) out += row + '\n';
    return out;
}

// The match is exact, so "JSON" gives none, which the --format option turns into its refusal.
std::optional<DumpFormat> dump_format_named(const std::string& name) {
    if (name == "text") return DumpFormat::text;
    if (name == "ansi") return DumpFormat::ansi;
    if (name == "json") return DumpFormat::json;
    return std::nullopt;
}

}  // namespace varnel::shell
