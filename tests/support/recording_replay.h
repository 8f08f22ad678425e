// Reading an asciicast v2 recording back and replaying its output through libvterm at its own
// size, as a player would.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.h"

struct VTerm;
struct VTermScreen;

namespace varnel::test {

struct RecordedEvent {
    double seconds = 0;
    std::string type;  // "o" for output
    std::string data;
};

struct Recording {
    JsonValue header;
    std::vector<RecordedEvent> events;
};

// None unless every line is valid JSON of the right shape, the last one ended by its newline.
std::optional<Recording> parse_recording(std::string_view file_text);
std::optional<Recording> read_recording(const std::string& path);

struct ReplayedCell {
    char32_t character = U' ';
    int foreground = -1;  // ANSI colour index; -1 for the terminal's default
    int background = -1;
};

// An emulated terminal of the given size fed with output bytes.
class ReplayTerminal {
public:
    ReplayTerminal(int columns, int rows);
    ~ReplayTerminal();
    ReplayTerminal(const ReplayTerminal&) = delete;
    ReplayTerminal& operator=(const ReplayTerminal&) = delete;

    void feed(std::string_view output);
    // Feeds every output event in order.
    void play(const Recording& recording);

    ReplayedCell cell(int column, int row) const;
    // The row as UTF-8, trailing blanks removed.
    std::string row_text(int row) const;
    int cursor_column() const;
    int cursor_row() const;
    bool cursor_visible() const { return cursor_visible_; }

private:
    VTerm* terminal_;
    VTermScreen* screen_;
    int columns_;
    int rows_;
    bool cursor_visible_ = true;
};

}  // namespace varnel::test
