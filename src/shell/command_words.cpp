// Splitting a text into words as a shell would, with quotes and backslashes but no expansion.
#include "shell/command_words.h"

#include <optional>

namespace varnel::shell {

// On failure only error is written and words keeps its old content; on success error is left as it
// was.
bool split_command_words(std::string_view text, std::vector<CommandWord>& words, std::string& error) {
    std::vector<CommandWord> result;
    std::optional<CommandWord> current;
    char quote = 0;
    std::string blanks;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == 0 && (c == ' ' || c == '\t')) {
            if (current) result.push_back(std::move(*current));
            current.reset();
            // Blanks ahead of the first word are dropped, since result is still empty then.
            if (!result.empty()) blanks += c;
            continue;
        }
        if (!current) {
            // An opening quote also starts a word, so '' gives an empty word with quoted set.
            current.emplace();
            current->blanks_before = std::move(blanks);
            // A moved-from string has no guaranteed content.
            blanks.clear();
        }
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
            current->quoted = true;
        } else if (c == quote) {
            // Closing a quote does not end the word: a"b c"d becomes the one word ab cd.
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
            current->text += text[++i];
        } else {
            // A backslash that is the last byte lands here and is kept.
            current->text += c;
        }
    }
    if (quote != 0) {
        error = "a quote is not closed";
        return false;
    }
    if (current) result.push_back(std::move(*current));
    words = std::move(result);
    return true;
}

}  // namespace varnel::shell
