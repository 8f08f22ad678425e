// A command line read through a table of options: each row names an option and says what taking
// it does. The client's script mode and the companion programs read their options this way.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

// One row of an option table. A row takes a value, as `--name VALUE` or `--name=VALUE` (a short
// row such as "-p" also as `-pVALUE`), unless it is a switch; `apply` gets the value (empty for a
// switch) and returns the error in words, or an empty string when it took it.
struct OptionRow {
    std::string_view name;  // with its dashes: "--listen", "-p"
    std::function<std::string(const std::string& value)> apply;
    bool takes_value = true;
    // The value may be left out: the next argument is taken only when it does not start with
    // "--", and apply gets an empty value otherwise.
    bool value_optional = false;
    // When set, the words after the value, up to the next one that starts with a dash, go here one
    // at a time, as tmux's send-keys takes the rest of its words. Only for `--name VALUE`.
    std::function<std::string(const std::string& word)> following;
};

// Why a scan stopped before the end of the command line.
struct OptionRefusal {
    enum class Kind { unknown, needs_value, takes_no_value, refused_value };
    Kind kind = Kind::unknown;
    std::string name;   // the option as written, without "=VALUE"
    std::string error;  // the row's own words, for refused_value
};

// What a scan does with the words that are no option.
struct OptionWords {
    // Takes the index of a word that does not start with a dash (or follows "--" when
    // double_dash_ends); returns an error in words or an empty string. None: such a word is
    // refused as an unknown option.
    std::function<std::string(std::size_t index)> positional;
    bool double_dash_ends = false;  // "--" ends the options: every word after it is positional
};

// Applies each option through its row, in the order given. Stops at the first refusal (a row's
// error included) and returns it; what the earlier rows did stays done.
std::optional<OptionRefusal> scan_option_table(const std::vector<std::string>& arguments,
                                               std::span<const OptionRow> table, const OptionWords& words = {});

}  // namespace varnel::platform
