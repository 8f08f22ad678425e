// The text rules SLP's strings share: blanks around list items do not count, and service types,
// scopes and property names compare without regard to case (RFC 2608).
#pragma once

#include <string_view>
#include <vector>

namespace varnel::platform {

std::string_view trim_blanks(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);
// The non-empty items of a comma-separated list, blanks trimmed.
std::vector<std::string_view> split_list(std::string_view text);
bool list_contains(std::string_view list, std::string_view item);

}  // namespace varnel::platform
