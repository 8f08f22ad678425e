// The command line: getopt with argument permutation, option words, and the usage text.
#include "shell/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/process.h"

namespace varnel::shell {
namespace {

constexpr const char* USAGE_LINES[] = {
    "varnel [opts] [host[:port]] [password]\n",
    "opts:\n",
    "\n",
    "    -?\n",
    "OR  --help    Show this usage\n",
    "    -p host   Connect via Proxy host\n",
    "    --spx     Proxy connects with SPX\n",
    "    --sync    Start in screen sync mode (toggle with Alt-F6)\n",
    "\nPress any key to exit..\n",
};

// Upper-cases ASCII letters in place; other bytes stay as they are.
void upper_case_ascii(char* word) {
    for (; *word; ++word) {
        if (*word >= 'a' && *word <= 'z') *word = static_cast<char>(*word - 'a' + 'A');
    }
}

enum class WordOutcome { go_on, usage, version };

constexpr std::string_view RECORD_WORD = "RECORD";
constexpr std::string_view TLS_CA_WORD = "TLS-CA";
constexpr std::string_view CONNECT_TIMEOUT_WORD = "CONNECT-TIMEOUT";
constexpr std::string_view TLS_WORD = "TLS";
constexpr std::string_view SCREEN_WORD = "SCREEN";
// A day: beyond that the system's own limit ends the connect first.
constexpr long CONNECT_TIMEOUT_MAX_SECONDS = 86400;

// "--word FILE" or "--word=FILE": the file comes from the next argument, which is then skipped.
// False when there is none.
bool take_file_value(std::string_view word, int argc, char** argv, std::string& value) {
    std::size_t value_at = word.find('=');
    if (value_at != std::string_view::npos) {
        value = word.substr(value_at + 1);
    } else if (optind < argc) {
        value = argv[optind++];
    } else {
        return false;
    }
    return !value.empty();
}

// The words that take a file are matched whole and without case, unlike the older words.
bool is_word(std::string_view word, std::string_view upper_name) {
    std::string_view name = word.substr(0, word.find('='));
    if (name.size() != upper_name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
        if (c != upper_name[i]) return false;
    }
    return true;
}

// Whole seconds, 1 to a day; anything else is a mistake worth the usage text.
bool take_seconds_value(std::string_view word, int argc, char** argv, int& seconds) {
    std::string text;
    if (!take_file_value(word, argc, argv, text)) return false;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || text[0] < '0' || text[0] > '9' || value < 1 || value > CONNECT_TIMEOUT_MAX_SECONDS) return false;
    seconds = static_cast<int>(value);
    return true;
}

// "--tls require": the one mode the client has. "required", the agent's spelling, is taken too.
bool take_tls_mode(std::string_view word, int argc, char** argv, Settings& target) {
    std::string mode;
    if (!take_file_value(word, argc, argv, mode)) return false;
    for (char& c : mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (mode != "require" && mode != "required") return false;
    target.require_tls = true;
    return true;
}

// Applies one "--word" option. The words are matched by what they contain, except VERSION,
// which must be the whole word so that no word that used to be ignored changes meaning, and
// RECORD, TLS-CA, CONNECT-TIMEOUT, TLS and SCREEN, which take a value. A word that changes nothing goes
// to `ignored`, as typed.
WordOutcome apply_option_word(char* word, int argc, char** argv, Settings& target, std::vector<std::string>& ignored) {
    // Before the word is upper-cased in place, which would change the file's name.
    if (is_word(word, RECORD_WORD)) {
        return take_file_value(word, argc, argv, target.record_path) ? WordOutcome::go_on : WordOutcome::usage;
    }
    if (is_word(word, TLS_CA_WORD)) {
        return take_file_value(word, argc, argv, target.tls_ca_file) ? WordOutcome::go_on : WordOutcome::usage;
    }
    if (is_word(word, CONNECT_TIMEOUT_WORD)) {
        return take_seconds_value(word, argc, argv, target.connect_timeout_seconds) ? WordOutcome::go_on
                                                                                   : WordOutcome::usage;
    }
    if (is_word(word, SCREEN_WORD)) {
        return take_file_value(word, argc, argv, target.screen_name) ? WordOutcome::go_on : WordOutcome::usage;
    }
    if (is_word(word, TLS_WORD)) {
        return take_tls_mode(word, argc, argv, target) ? WordOutcome::go_on : WordOutcome::usage;
    }
    const std::string as_typed = std::string("--") + word;
    upper_case_ascii(word);
    std::string_view text(word);
    bool used = false;
    const auto contains = [&text, &used](std::string_view part) {
        const bool found = text.find(part) != std::string_view::npos;
        used = used || found;
        return found;
    };
    if (contains("RECONNECT")) target.reconnect_flag = 1;
    if (contains("SPX")) target.spx_flag = 1;
    if (contains("SYNC")) target.sync_flag = 1;
    if (contains("HELP")) return WordOutcome::usage;
    if (text == "VERSION") return WordOutcome::version;
    if (!used) ignored.push_back(as_typed);
    return WordOutcome::go_on;
}

// Copies a relay text; one that does not fit is refused rather than cut, since a cut host name
// would connect somewhere else.
bool copy_relay_text(const char* value, Settings& target) {
    std::size_t length = std::strlen(value);
    if (length >= RELAY_TEXT_SIZE) return false;
    std::memcpy(target.relay_text, value, length + 1);
    return true;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv, Settings& target) {
    target = Settings{};
    CommandLine result;

    opterr = 0;
    optind = 0;  // 0, not 1: GNU getopt then starts afresh and reads POSIXLY_CORRECT again
    for (;;) {
        int option = getopt(argc, argv, "s-:p:?");
        if (option == -1) break;
        bool usage = false;
        switch (option) {
            case '-': {
                const WordOutcome outcome = apply_option_word(optarg, argc, argv, target, result.ignored_words);
                if (outcome == WordOutcome::version) {
                    result.show_version = true;
                    return result;
                }
                usage = outcome == WordOutcome::usage;
                break;
            }
            case '?': usage = true; break;
            case 'p': usage = !copy_relay_text(optarg, target); break;
            default: break;  // 's' and anything else getopt returns: accepted, no effect
        }
        if (usage) {
            result.show_usage = true;
            return result;
        }
    }
    for (int index = optind; index < argc; ++index) {
        if (index == optind + 1) {
            result.password_index = index;
            result.password.emplace(std::string_view(argv[index]));
        } else {
            result.positional.emplace_back(argv[index]);
        }
    }
    return result;
}

void write_usage_text() {
    for (const char* line : USAGE_LINES) {
        std::fputs(line, stderr);
        std::fflush(stderr);
    }
}

void print_usage() {
    write_usage_text();
    platform::wait_for_single_key();
    std::exit(1);
}

}  // namespace varnel::shell
