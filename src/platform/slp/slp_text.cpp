// Trimming, comparing and splitting SLP strings.
#include "platform/slp/slp_text.h"

#include <algorithm>
#include <cctype>

namespace varnel::platform {

// Cuts and compares SLP strings through views into the caller's text, so nothing is copied and the
// results are valid only as long as that text.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Texts of different length are unequal. The casts matter because std::tolower is undefined for
// negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // Without a comma left, substr takes the whole rest. " a, ,b" gives "a" and "b".
        std::string_view item = trim_blanks(text.substr(0, comma));
        if (!item.empty()) items.push_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// Only the listed items are trimmed, not item itself.
bool list_contains(std::string_view list, std::string_view item) {
    return std::ranges::any_of(split_list(list),
                               [item](std::string_view listed) { return equal_ignoring_case(listed, item); });
}

}  // namespace varnel::platform
