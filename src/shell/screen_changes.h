// Which rows of a watched screen changed since the keys were last sent: what --wait-for sees.
#pragma once

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "platform/console.h"

namespace varnel::shell {

// The rows of one screen as text, and a mark on each row whose text changed since the last keys.
// Before any keys every row of the first image is marked, so that a wait for the prompt of an
// idle shell is met. A row that scrolls has new text at its place, so it is marked too.
class ScreenChanges {
public:
    // A new screen's first image, or any image after it: marks the rows whose text differs.
    // Returns true when any row's text changed (the first image always counts).
    bool take_rows(std::vector<std::string> rows);
    // Keys went out: from now on only rows that change count.
    void keys_sent();

    // A marked row matches, each row matched as a line (^ and $ at its ends); else the marked
    // rows joined by newlines match, for a pattern that spans rows.
    bool changed_row_matches(const std::regex& pattern) const;
    // Any row matches, marked or not.
    bool any_row_matches(const std::regex& pattern) const;

private:
    std::vector<std::string> rows_;
    std::array<bool, platform::SCREEN_ROWS> changed_{};
    bool whole_ = false;
};

}  // namespace varnel::shell
