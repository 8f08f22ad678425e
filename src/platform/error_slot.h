// The error slot: the one failure text the user is to see next. The first failure of an attempt
// wins; later ones are dropped until the slot is shown and cleared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::platform {

constexpr std::size_t ERROR_TEXT_MAX = 65;

// Stores the text, cut to ERROR_TEXT_MAX characters, only while the slot is empty. Any thread.
void set_error(std::string_view text);
// printf-style form of set_error; formats nothing when the slot is already taken.
[[gnu::format(printf, 1, 2)]] void set_error_format(const char* format, ...);

// A second line under the text, for what the text alone does not say (at most ERROR_DETAIL_MAX
// characters; the rest is cut). Taken only while the slot holds a text without a detail; it goes
// with that text. Any thread.
constexpr std::size_t ERROR_DETAIL_MAX = 2 * 74;
void set_error_detail(std::string_view detail);
std::string error_detail();

std::string error_text();
bool error_slot_empty();
void clear_error();

}  // namespace varnel::platform
