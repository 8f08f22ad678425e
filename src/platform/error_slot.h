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

std::string error_text();
bool error_slot_empty();
void clear_error();

}  // namespace varnel::platform
