// Script mode's options, read through their table: each takes its value from "--name=value" or
// the next word.
#include "shell/script_options.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/option_table.h"

namespace varnel::shell {
namespace {

constexpr std::string_view SCRIPT_WORDS[] = {"--dump", "--send", "--list"};

std::string_view option_name(std::string_view argument) { return argument.substr(0, argument.find('=')); }

bool parse_seconds(const std::string& text, int& timeout_ms) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) return false;
    timeout_ms = static_cast<int>(std::ceil(seconds * 1000));
    return true;
}

}  // namespace

const char* const SCRIPT_USAGE_TEXT =
    "varnel --dump [--screen NAME] [--format text|ansi|json] [--wait-for REGEX] [--timeout S] SERVER\n"
    "varnel --send KEYS [--screen NAME] [--wait-for REGEX] [--timeout S] SERVER\n"
    "varnel --list [--json]\n"
    "  also: -p RELAY, --password-file FILE, --accept-new-key, --tls-ca FILE, --spx\n"
    "  the password comes from VARNEL_PASSWORD, --password-file or the saved server's command\n";

bool is_script_command_line(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--") return false;
        for (std::string_view word : SCRIPT_WORDS) {
            if (option_name(argument) == word) return true;
        }
    }
    return false;
}

namespace {

// The table of script mode's options; each row writes into `options`.
std::vector<platform::OptionRow> script_option_rows(ScriptOptions& options, int& actions) {
    auto action = [&options, &actions](ScriptAction taken) {
        return [&options, &actions, taken](const std::string&) {
            options.action = taken;
            ++actions;
            return std::string();
        };
    };
    auto text_into = [](std::string& target) {
        return [&target](const std::string& value) {
            target = value;
            return std::string();
        };
    };
    auto set_true = [](bool& target) {
        return [&target](const std::string&) {
            target = true;
            return std::string();
        };
    };
    return {
        {"--dump", action(ScriptAction::dump), false},
        {"--list", action(ScriptAction::list), false},
        {"--send",
         [&options, action](const std::string& keys) {
             options.keys = keys;
             return action(ScriptAction::send)(keys);
         }},
        {"--screen",
         [&options](const std::string& name) {
             options.screen_name = name;
             return std::string();
         }},
        {"--format",
         [&options](const std::string& name) {
             const auto format = dump_format_named(name);
             if (!format) return "--format must be text, ansi or json, not \"" + name + "\"";
             options.format = *format;
             return std::string();
         }},
        {"--wait-for",
         [&options](const std::string& pattern) {
             options.wait_for = pattern;
             return std::string();
         }},
        {"--timeout",
         [&options](const std::string& text) {
             if (parse_seconds(text, options.timeout_ms)) return std::string();
             return "--timeout must be a number of seconds above 0, not \"" + text + "\"";
         }},
        {"--password-file", text_into(options.password_file)},
        {"--tls-ca", text_into(options.tls_ca_file)},
        {"--accept-new-key", set_true(options.accept_new_key), false},
        {"--json", set_true(options.json), false},
        {"--spx",
         [&options](const std::string&) {
             options.spx_flag = 1;
             return std::string();
         },
         false},
        {"-p",
         [&options](const std::string& relay) {
             options.relay_text = relay;
             options.relay_given = true;
             return std::string();
         }},
    };
}

// The scan's refusal in script mode's words.
std::string refusal_words(const platform::OptionRefusal& refusal) {
    using Kind = platform::OptionRefusal::Kind;
    switch (refusal.kind) {
        case Kind::unknown: return "unknown option " + refusal.name + " in script mode";
        case Kind::needs_value: return refusal.name == "-p" ? "-p needs a relay host" : refusal.name + " needs a value";
        case Kind::takes_no_value: return refusal.name + " takes no value";
        case Kind::refused_value: break;
    }
    return refusal.error;
}

}  // namespace

bool parse_script_options(int argc, char** argv, ScriptOptions& options, std::string& error) {
    options = ScriptOptions{};
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> positional;
    std::vector<int> positional_indexes;
    int actions = 0;
    const std::vector<platform::OptionRow> rows = script_option_rows(options, actions);
    platform::OptionWords words;
    words.double_dash_ends = true;
    words.positional = [&](std::size_t index) {
        positional.push_back(arguments[index]);
        positional_indexes.push_back(static_cast<int>(index) + 1);
        return std::string();
    };
    // Positional words after a refusal still count, so that a password among them is hidden.
    const auto refusal = platform::scan_option_table(arguments, rows, words);
    if (positional_indexes.size() > 1) {
        options.extra_arguments.assign(positional_indexes.begin() + 1, positional_indexes.end());
    }
    if (refusal) {
        error = refusal_words(*refusal);
        return false;
    }
    if (actions != 1) {
        error = "give one of --dump, --send and --list";
        return false;
    }
    if (options.action == ScriptAction::list) {
        if (!positional.empty()) {
            error = "--list takes no server";
            return false;
        }
        return true;
    }
    if (positional.empty()) {
        error = "no server given";
        return false;
    }
    if (positional.size() > 1) {
        error = "script mode takes no password on the command line; use VARNEL_PASSWORD or --password-file";
        return false;
    }
    options.server = positional[0];
    return true;
}

}  // namespace varnel::shell
