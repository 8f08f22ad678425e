// The marks behind --wait-for: a row counts once its text changes after the keys.
#include "shell/screen_changes.h"

namespace varnel::shell {

bool ScreenChanges::take_rows(std::vector<std::string> rows) {
    // The first snapshot counts as a change even when it has no rows.
    bool any = !whole_;
    for (std::size_t row = 0; row < rows.size() && row < changed_.size(); ++row) {
        const bool differs = !whole_ || row >= rows_.size() || rows_[row] != rows[row];
        // Marks are only added here, so a row that changes and then changes back stays marked
        // until keys_sent.
        if (differs) changed_[row] = true;
        any = any || differs;
    }
    rows_ = std::move(rows);
    whole_ = true;
    return any;
}

// The rows are kept, so the next snapshot is compared with the screen from before the keys.
void ScreenChanges::keys_sent() { changed_.fill(false); }

bool ScreenChanges::changed_row_matches(const std::regex& pattern) const {
    std::string joined;
    for (std::size_t row = 0; row < rows_.size() && row < changed_.size(); ++row) {
        if (!changed_[row]) continue;
        if (std::regex_search(rows_[row], pattern)) return true;
        // Joining lets a pattern span marked rows; unmarked ones are skipped, so changed rows 3
        // and 7 become neighbours.
        joined += rows_[row] + '\n';
    }
    return !joined.empty() && std::regex_search(joined, pattern);
}

bool ScreenChanges::any_row_matches(const std::regex& pattern) const {
    for (const std::string& row : rows_) {
        if (std::regex_search(row, pattern)) return true;
    }
    return false;
}

}  // namespace varnel::shell
