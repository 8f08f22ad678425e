// The US keyboard table: the two characters of each digit and punctuation key.
#include "platform/us_keyboard.h"

#include "platform/key_event.h"

namespace varnel::platform {
namespace {

// Maps ASCII characters to the US key that types them, and works out what Shift and Ctrl make of
// them. Letters are computed from their character codes, while digits and punctuation are looked
// up by a scan of one constant table; the Ctrl mapping has its own switch instead. No state is
// kept, so the functions can be called in any order.
struct UsKey {
    char unshifted;
    char shifted;
    std::uint16_t virtual_key;
};

// The punctuation and digit keys of a US keyboard with their two characters.
constexpr UsKey US_KEYS[] = {
    {'1', '!', '1'},          {'2', '@', '2'},          {'3', '#', '3'},
    {'4', '$', '4'},          {'5', '%', '5'},          {'6', '^', '6'},
    {'7', '&', '7'},          {'8', '*', '8'},          {'9', '(', '9'},
    {'0', ')', '0'},          {';', ':', VK_OEM_1},     {'=', '+', VK_OEM_PLUS},
    {',', '<', VK_OEM_COMMA}, {'-', '_', VK_OEM_MINUS}, {'.', '>', VK_OEM_PERIOD},
    {'/', '?', VK_OEM_2},     {'`', '~', VK_OEM_3},     {'[', '{', VK_OEM_4},
    {'\\', '|', VK_OEM_5},    {']', '}', VK_OEM_6},     {'\'', '"', VK_OEM_7},
};

bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::uint16_t virtual_key_of(char32_t c) {
    // A letter's virtual key is its capital's ASCII code, so 'a' and 'A' both give 65.
    if (is_lower(c)) return static_cast<std::uint16_t>(c - 'a' + 'A');
    if (is_upper(c)) return static_cast<std::uint16_t>(c);
    if (c == ' ') return VK_SPACE;
    for (const UsKey& key : US_KEYS) {
        // Either character finds the key: '1' and '!' both give 49, and is_shifted_char tells them
        // apart.
        if (c == static_cast<char32_t>(key.unshifted) || c == static_cast<char32_t>(key.shifted)) {
            return key.virtual_key;
        }
    }
    return 0;
}

bool is_shifted_char(char32_t c) {
    if (is_upper(c)) return true;
    for (const UsKey& key : US_KEYS) {
        if (c == static_cast<char32_t>(key.shifted)) return true;
    }
    return false;
}

char32_t shifted_char(char32_t c) {
    if (is_lower(c)) return c - 'a' + 'A';
    for (const UsKey& key : US_KEYS) {
        if (c == static_cast<char32_t>(key.unshifted)) return static_cast<char32_t>(key.shifted);
    }
    // Capitals and shifted symbols also end here, so shifting twice changes nothing more.
    return c;
}

std::optional<std::uint8_t> ctrl_char(char32_t c) {
    // The low five bits ignore case: 'a' (0x61) and 'A' (0x41) both give 1.
    if (is_lower(c) || is_upper(c)) return static_cast<std::uint8_t>(c & 0x1F);
    switch (c) {
        case ' ':
        case '2':
        // Zero is a real control byte here, which is why "none" needs the empty optional.
        case '@': return 0;
        case '3':
        case '[': return 27;
        case '4':
        case '\\': return 28;
        case '5':
        case ']': return 29;
        case '6':
        case '^':
        case '~': return 30;
        case '7':
        case '/':
        case '_': return 31;
        case '8':
        case '?': return 127;
        default: return std::nullopt;
    }
}

}  // namespace varnel::platform
