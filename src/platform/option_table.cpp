// The scanner behind every option table.
#include "platform/option_table.h"

#include <algorithm>

namespace varnel::platform {
namespace {

// Walks a command line from left to right, sorting each argument into a positional word, the "--"
// marker or an option. find_row matches an option to its row and reports where an attached value
// starts; the scanner then settles the value, calls the row's apply and hands over any following
// words. The index moves past each argument consumed as a value, so it is not scanned again. The
// first refusal, built here, ends the scan.
OptionRefusal refusal(OptionRefusal::Kind kind, std::string name, std::string error = {}) {
    return OptionRefusal{kind, std::move(name), std::move(error)};
}

bool is_short_with_value(const OptionRow& row, std::string_view argument) {
    return row.takes_value && row.name.size() == 2 && row.name[0] == '-' && row.name[1] != '-' &&
           argument.size() > 2 && argument.starts_with(row.name);
}

// The row for an argument, and where its attached value starts (npos when none is attached).
const OptionRow* find_row(std::span<const OptionRow> table, const std::string& argument, std::string& name,
                          std::size_t& value_start) {
    // Only a double-dash argument is split at '='. "--listen=80" gives the name "--listen" and
    // value start 9, while "-p=80" stays whole here and, with a "-p" row, later yields the value
    // "=80".
    const auto equals = argument.starts_with("--") ? argument.find('=') : std::string::npos;
    name = argument.substr(0, equals);
    value_start = equals == std::string::npos ? std::string::npos : equals + 1;
    const auto row = std::ranges::find(table, std::string_view(name), &OptionRow::name);
    if (row != table.end()) return &*row;
    // Exact names were tried first, so a row named "-pv" wins over "-p" with the value "v"
    // attached.
    for (const OptionRow& short_row : table) {
        if (!argument.starts_with("--") && is_short_with_value(short_row, argument)) {
            name = std::string(short_row.name);
            value_start = 2;
            return &short_row;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<OptionRefusal> scan_option_table(const std::vector<std::string>& arguments,
                                               std::span<const OptionRow> table, const OptionWords& words) {
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool word = argument.empty() || argument[0] != '-' || argument == "-";
        if (words.positional && (options_ended || word)) {
            if (std::string error = words.positional(i); !error.empty()) {
                return refusal(OptionRefusal::Kind::refused_value, argument, std::move(error));
            }
            continue;
        }
        if (words.double_dash_ends && argument == "--") {
            options_ended = true;
            continue;
        }
        std::string name;
        std::size_t value_start = std::string::npos;
        const OptionRow* row = find_row(table, argument, name, value_start);
        if (row == nullptr) return refusal(OptionRefusal::Kind::unknown, name);
        std::string value;
        if (!row->takes_value) {
            // value_start is set even for "--name=", so an empty attached value on a switch is
            // refused too.
            if (value_start != std::string::npos) return refusal(OptionRefusal::Kind::takes_no_value, name);
        } else if (value_start != std::string::npos) {
            value = argument.substr(value_start);
        } else if (row->value_optional && (i + 1 == arguments.size() || arguments[i + 1].starts_with("--"))) {
            // Left out: the row's own meaning of no value.
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken here even when it starts with a dash: "-p -5" passes
            // "-5".
            value = arguments[++i];
        } else {
            return refusal(OptionRefusal::Kind::needs_value, name);
        }
        if (std::string error = row->apply(value); !error.empty()) {
            return refusal(OptionRefusal::Kind::refused_value, name, std::move(error));
        }
        // An attached value such as "--name=a" turns gathering off, so the words after it are
        // scanned as arguments of their own.
        const bool gathers = row->following && value_start == std::string::npos;
        while (gathers && i + 1 < arguments.size() && !arguments[i + 1].starts_with('-')) {
            if (std::string error = row->following(arguments[++i]); !error.empty()) {
                return refusal(OptionRefusal::Kind::refused_value, name, std::move(error));
            }
        }
    }
    return std::nullopt;
}

}  // namespace varnel::platform
