// Shell-like words without a shell: what --send's keys and a password command are split into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::shell {

struct CommandWord {
    std::string text;
    bool quoted = false;  // some part of it was in quotes
    std::string blanks_before;  // the blanks between it and the word before (none for the first)
};

// Blanks (space, tab) split; single quotes keep everything, double quotes keep all but a
// backslash, which outside single quotes takes the next byte as it is. Nothing is expanded.
// False, with the reason, when a quote is left open.
bool split_command_words(std::string_view text, std::vector<CommandWord>& words, std::string& error);

}  // namespace varnel::shell
