// Keys for --send, written as tmux's send-keys writes them, turned into the codes the server takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::shell {

// KEYS is split into words at blanks; single or double quotes group a word and make it text.
// An unquoted word is a key name when it is one ("Enter", "F5", "C-c", "M-x", "Alt-F7",
// "S-Tab"); an unquoted word with a modifier prefix, or one that looks like a name (a capital
// letter, then letters or digits), must be one. Any other word is text, typed byte by byte, and
// the blanks between two text words are typed as they stand. Pure: nothing is sent.
// Returns false with the reason in words, naming the word, when a word names no key or a key
// with no code (the client's own hot keys Alt-F1 to Alt-F6, F11, F12).
bool parse_script_keys(std::string_view keys, std::vector<std::uint16_t>& codes, std::string& error);

// The words of one --send, as tmux's send-keys takes them: each read as above, one after the
// other, with nothing typed between two of them. The same refusals; codes is left as it was.
bool parse_script_key_words(const std::vector<std::string>& words, std::vector<std::uint16_t>& codes,
                            std::string& error);

}  // namespace varnel::shell
