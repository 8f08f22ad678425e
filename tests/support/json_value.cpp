// Recursive descent over RFC 8259, refusing anything it does not allow.
#include "support/json_value.h"

#include <cstdlib>

#include "platform/code_page.h"

namespace varnel::test {
namespace {

// Parses one JSON text in a single forward pass with one byte of lookahead and no backing up. The
// functions share the cursor at_: read_value looks at the next byte and hands over to the reader
// for that kind, and the object and array readers call read_value again for what they hold. An
// empty optional means refusal; each caller passes it straight up, so the cursor's position after
// a failure does not matter.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::optional<JsonValue> document() {
        auto value = read_value();
        skip_space();
        // Without the end check "1 2" would pass as 1; space after the value is allowed.
        if (!value || at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    // Skips space first, even when it then returns false, so it suits only the places between
    // tokens, not the inside of a string or number.
    bool take(char expected) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == expected) {
            ++at_;
            return true;
        }
        return false;
    }
    // Does not look at what follows the word: "truex" matches here and is refused by the caller,
    // which finds x where a comma, bracket or the end must be.
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    std::optional<JsonValue> read_value() {
        skip_space();
        if (at_ >= text_.size()) return std::nullopt;
        char first = text_[at_];
        if (first == '{') return read_object();
        if (first == '[') return read_array();
        if (first == '"') {
            auto text = read_string();
            if (!text) return std::nullopt;
            return JsonValue{*text};
        }
        if (take_word("true")) return JsonValue{true};
        if (take_word("false")) return JsonValue{false};
        if (take_word("null")) return JsonValue{nullptr};
        // Whatever is left must be a number; a stray byte such as ']' after a trailing comma fails
        // there for want of a digit.
        return read_number();
    }

    std::optional<JsonValue> read_object() {
        ++at_;
        auto object = std::make_shared<JsonObject>();
        if (take('}')) return JsonValue{object};
        do {
            // read_string expects the quote right at the cursor and skips no space itself. When a
            // key comes twice, the later value replaces the earlier.
            skip_space();
            auto key = read_string();
            if (!key || !take(':')) return std::nullopt;
            auto value = read_value();
            if (!value) return std::nullopt;
            (*object)[*key] = *value;
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return JsonValue{object};
    }

    std::optional<JsonValue> read_array() {
        ++at_;
        auto array = std::make_shared<JsonArray>();
        if (take(']')) return JsonValue{array};
        do {
            auto value = read_value();
            if (!value) return std::nullopt;
            array->push_back(*value);
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return JsonValue{array};
    }

    std::optional<JsonValue> read_number() {
        std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        std::size_t integer_start = at_;
        if (!digits()) return std::nullopt;
        // For "007" three digits were read from integer_start, so it is refused; "0", "-0" and
        // "0.5" have a single digit there and pass.
        if (text_[integer_start] == '0' && at_ - integer_start > 1) return std::nullopt;  // 007
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return std::nullopt;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return std::nullopt;
        }
        // strtod needs a terminated string, which a view does not promise, hence the copy of just
        // the bytes checked above.
        return JsonValue{std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr)};
    }

    bool digits() {
        std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        // False when no digit was there, which is what refuses "-", "1." and "1e".
        return at_ > start;
    }

    // Takes exactly four digits, the highest first: "0041" gives 0x41.
    std::optional<unsigned> hex4() {
        if (at_ + 4 > text_.size()) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char digit = text_[at_++];
            value <<= 4;
            if (digit >= '0' && digit <= '9') value |= static_cast<unsigned>(digit - '0');
            else if (digit >= 'a' && digit <= 'f') value |= static_cast<unsigned>(digit - 'a' + 10);
            else if (digit >= 'A' && digit <= 'F') value |= static_cast<unsigned>(digit - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    std::optional<std::string> read_string() {
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        ++at_;
        std::string out;
        while (at_ < text_.size()) {
            char byte = text_[at_++];
            if (byte == '"') return out;
            // The cast matters where char is signed: bytes of 0x80 and up would be negative and be
            // refused as control characters.
            if (static_cast<unsigned char>(byte) < 0x20) return std::nullopt;
            if (byte != '\\') {
                out += byte;
                continue;
            }
            if (at_ >= text_.size()) return std::nullopt;
            char escape = text_[at_++];
            switch (escape) {
            case '"': case '\\': case '/': out += escape; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = hex4();
                if (!code) return std::nullopt;
                // A high surrogate must be followed at once by an escaped low one, and the two
                // make one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (*code >= 0xD800 && *code < 0xDC00) {
                    if (!take_word("\\u")) return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                }
                out += platform::utf8_encode(static_cast<char32_t>(*code));
                break;
            }
            default: return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    // A view, not a copy: the caller's text must outlive the reader.
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text) { return JsonReader(text).document(); }

}  // namespace varnel::test
