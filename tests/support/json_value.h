// A strict JSON reader for tests that check files other programs must read (recordings).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnel::test {

struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        value;

    bool is_object() const { return std::holds_alternative<std::shared_ptr<JsonObject>>(value); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<JsonArray>>(value); }
    bool is_number() const { return std::holds_alternative<double>(value); }
    bool is_string() const { return std::holds_alternative<std::string>(value); }
    const JsonObject& object() const { return *std::get<std::shared_ptr<JsonObject>>(value); }
    const JsonArray& array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
    double number() const { return std::get<double>(value); }
    const std::string& string() const { return std::get<std::string>(value); }
};

// The one value the text holds, white space around it allowed; none for anything RFC 8259 does
// not allow (trailing commas, control characters in strings, bad escapes, text after the value).
// Strings come back as UTF-8, \u escapes and surrogate pairs decoded.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace varnel::test
