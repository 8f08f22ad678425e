// Key names of --send: words and modifier prefixes to console key events, then the key table.
#include "shell/script_keys.h"

#include <cctype>
#include <optional>

#include "platform/key_event.h"
#include "platform/us_keyboard.h"
#include "session/key_translation.h"
#include "shell/command_words.h"

namespace varnel::shell {
namespace {

using platform::KeyEvent;

struct NamedKey {
    std::string_view name;
    std::uint16_t virtual_key;
    std::uint8_t character;  // what the console reports with the key, 0 for none
};

// tmux's names and their common spellings, matched exactly: "end" or "up" in lower case is text.
constexpr NamedKey NAMED_KEYS[] = {
    {"Enter", platform::VK_RETURN, '\r'},   {"Escape", platform::VK_ESCAPE, 27},
    {"Esc", platform::VK_ESCAPE, 27},       {"Tab", platform::VK_TAB, '\t'},
    {"BTab", platform::VK_TAB, '\t'},       {"BSpace", platform::VK_BACK, 8},
    {"Backspace", platform::VK_BACK, 8},    {"Space", platform::VK_SPACE, ' '},
    {"Up", platform::VK_UP, 0},             {"Down", platform::VK_DOWN, 0},
    {"Left", platform::VK_LEFT, 0},         {"Right", platform::VK_RIGHT, 0},
    {"Home", platform::VK_HOME, 0},         {"End", platform::VK_END, 0},
    {"PageUp", platform::VK_PRIOR, 0},      {"PgUp", platform::VK_PRIOR, 0},
    {"PPage", platform::VK_PRIOR, 0},       {"PageDown", platform::VK_NEXT, 0},
    {"PgDn", platform::VK_NEXT, 0},         {"NPage", platform::VK_NEXT, 0},
    {"Insert", platform::VK_INSERT, 0},     {"IC", platform::VK_INSERT, 0},
    {"Delete", platform::VK_DELETE, 0},     {"DC", platform::VK_DELETE, 0},
};

// The prefix is stripped from the word, and state is the bit it adds to the event's control_state.
struct Modifier {
    std::string_view prefix;
    std::uint32_t state;
};

// Both spellings of a modifier set the same bit. No prefix is the start of another, so the order
// of the table does not matter.
constexpr Modifier MODIFIERS[] = {
    {"C-", platform::LEFT_CTRL_PRESSED},  {"Ctrl-", platform::LEFT_CTRL_PRESSED},
    {"M-", platform::LEFT_ALT_PRESSED},   {"Alt-", platform::LEFT_ALT_PRESSED},
    {"S-", platform::SHIFT_PRESSED},      {"Shift-", platform::SHIFT_PRESSED},
};

bool has_prefix(std::string_view text, std::string_view prefix) {
    // Strictly longer, so that something is left to name the key: "C-" alone is no prefix and is
    // typed as text, while "C--" is Ctrl with '-'.
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// F1 to F12.
std::optional<std::uint16_t> function_key(std::string_view name) {
    // A lone "F" is left to the single-character case in base_event. At most two digits follow, so
    // number stays below 100.
    if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return std::nullopt;
    int number = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 12) return std::nullopt;
    // The virtual keys of F1 to F12 are consecutive: "F5" is VK_F1 + 4.
    return static_cast<std::uint16_t>(platform::VK_F1 + number - 1);
}

// The event a keyboard gives for the key without modifiers; none when the name is no key.
std::optional<KeyEvent> base_event(std::string_view name) {
    KeyEvent event;
    if (const auto f = function_key(name)) {
        event.virtual_key = *f;
        return event;
    }
    for (const NamedKey& key : NAMED_KEYS) {
        if (name == key.name) {
            event.virtual_key = key.virtual_key;
            event.ascii_char = key.character;
            // Back-tab is Tab with Shift held, so "BTab" and "S-Tab" give the same event.
            if (name == "BTab") event.control_state |= platform::SHIFT_PRESSED;
            return event;
        }
    }
    // One printable ASCII character stands for its own key. The casts keep bytes above 0x7F from
    // comparing as negative where char is signed.
    if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20 && static_cast<unsigned char>(name[0]) < 0x7F) {
        event.ascii_char = static_cast<std::uint8_t>(name[0]);
        event.virtual_key = platform::virtual_key_of(static_cast<unsigned char>(name[0]));
        return event;
    }
    return std::nullopt;
}

// What Shift and Ctrl make of the key's character, by the keyboard table that typed keys go
// through: Shift+1 is '!', Ctrl+c is 0x03.
void apply_modifiers(KeyEvent& event) {
    // Kept from before Shift is applied, so Ctrl works on the plain key: for "C-S-a" Shift first
    // gives 'A', then a control character looked up for 'a' replaces it. Where there is none,
    // Shift's character stays.
    const char32_t key = event.ascii_char;
    if (event.control_state & platform::SHIFT_PRESSED) event.ascii_char = static_cast<std::uint8_t>(platform::shifted_char(key));
    if (event.control_state & platform::LEFT_CTRL_PRESSED) {
        if (const std::optional<std::uint8_t> control = platform::ctrl_char(key)) event.ascii_char = *control;
    }
}

// The key table's code for a key name with its modifiers; none with the reason otherwise.
std::optional<std::uint16_t> key_name_code(std::string_view word, std::string& error) {
    std::uint32_t state = 0;
    std::string_view rest = word;
    // Each pass strips one prefix and the loop ends when none matches, so prefixes may come in any
    // order: "C-M-x" collects Ctrl and Alt and leaves "x".
    for (bool matched = true; matched;) {
        matched = false;
        for (const Modifier& modifier : MODIFIERS) {
            if (has_prefix(rest, modifier.prefix)) {
                state |= modifier.state;
                rest.remove_prefix(modifier.prefix.size());
                matched = true;
                break;
            }
        }
    }
    std::optional<KeyEvent> event = base_event(rest);
    if (!event) {
        error = "unknown key name \"" + std::string(word) + "\"";
        return std::nullopt;
    }
    // Added with |= because base_event may have set Shift already, for "BTab".
    event->control_state |= state;
    apply_modifiers(*event);
    const session::KeyTranslation translation = session::classify_key(*event);
    // Such a key is acted on by the client itself, so there is nothing to send for it.
    if (translation.hot_key != 0 || translation.code == session::KEY_HANDLED_LOCALLY) {
        error = "\"" + std::string(word) + "\" is one of the client's own keys and has no key code";
        return std::nullopt;
    }
    std::uint16_t code = translation.code;
    // The key itself has no code, so the character that apply_modifiers left in the event is
    // tried. If that has none either, the word is refused.
    if (code == session::NO_KEY_CODE) code = session::char_key_code(event->ascii_char);
    if (code == session::NO_KEY_CODE) {
        error = "\"" + std::string(word) + "\" has no key code in the key table";
        return std::nullopt;
    }
    return code;
}

bool has_modifier_prefix(std::string_view word) {
    for (const Modifier& modifier : MODIFIERS) {
        if (has_prefix(word, modifier.prefix)) return true;
    }
    return false;
}

// A capital letter, then letters or digits: a misspelt name is refused rather than typed.
bool looks_like_name(std::string_view word) {
    // A single capital is text, so "A" is typed. An unquoted "Hello" counts as a name and is
    // refused as unknown; quoted, it is typed.
    if (word.size() < 2 || word[0] < 'A' || word[0] > 'Z') return false;
    for (char c : word) {
        // isalnum is undefined for negative values, which a plain char can hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

bool parse_script_keys(std::string_view keys, std::vector<std::uint16_t>& codes, std::string& error) {
    std::vector<CommandWord> words;
    if (!split_command_words(keys, words, error)) {
        error += " in the keys";
        return false;
    }
    // Codes gather here and are moved out only at the end, so a refusal leaves the caller's codes
    // as they were.
    std::vector<std::uint16_t> result;
    bool last_was_text = false;
    for (const CommandWord& word : words) {
        // Quotes turn off both tests, so 'Enter' in quotes is typed as five letters.
        if (!word.quoted && (has_modifier_prefix(word.text) || looks_like_name(word.text))) {
            const std::optional<std::uint16_t> code = key_name_code(word.text, error);
            if (!code) return false;
            result.push_back(*code);
            last_was_text = false;
            continue;
        }
        // Blanks count only between two text words. In "ls  -l Enter" the two blanks before "-l"
        // are typed, and the one before Enter only separates.
        const std::string typed = last_was_text ? word.blanks_before + word.text : word.text;
        for (char c : typed) {
            const std::uint16_t code = session::char_key_code(static_cast<std::uint8_t>(c));
            if (code != session::NO_KEY_CODE) result.push_back(code);
        }
        last_was_text = true;
    }
    // Also reached when there were words but none of their bytes had a code, since such bytes are
    // left out above.
    if (result.empty()) {
        error = "no keys to send";
        return false;
    }
    codes = std::move(result);
    return true;
}

bool parse_script_key_words(const std::vector<std::string>& words, std::vector<std::uint16_t>& codes,
                            std::string& error) {
    std::vector<std::uint16_t> result;
    for (const std::string& word : words) {
        // Each word gets its own parse, so no blank is typed between two of them. One that yields
        // no codes, such as an empty string, refuses the whole call.
        std::vector<std::uint16_t> word_codes;
        if (!parse_script_keys(word, word_codes, error)) return false;
        result.insert(result.end(), word_codes.begin(), word_codes.end());
    }
    // Only an empty list of words gets here with no codes, because parse_script_keys refuses a
    // word without any.
    if (result.empty()) {
        error = "no keys to send";
        return false;
    }
    codes = std::move(result);
    return true;
}

}  // namespace varnel::shell
