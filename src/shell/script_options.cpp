// Script mode's options, read by hand: each takes its value from "--name=value" or the next word.
#include "shell/script_options.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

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
    "  also: -p RELAY, --password-file FILE, --accept-new-key, --tls-ca FILE, --tls require,\n"
    "        --allow-plain, --spx\n"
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

bool parse_script_options(int argc, char** argv, ScriptOptions& options, std::string& error) {
    options = ScriptOptions{};
    std::vector<std::string> positional;
    std::vector<int> positional_indexes;
    int actions = 0;
    bool options_ended = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (options_ended || argument.empty() || argument[0] != '-' || argument == "-") {
            positional.push_back(argument);
            positional_indexes.push_back(index);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        const std::string name(option_name(argument));
        const bool attached = name.size() != argument.size();
        // The option's value, from after '=' or the next argument; none when it has none.
        auto value = [&]() -> std::optional<std::string> {
            if (attached) return argument.substr(name.size() + 1);
            if (index + 1 < argc) return std::string(argv[++index]);
            return std::nullopt;
        };
        auto needs_value = [&](std::string& target) {
            const auto given = value();
            if (!given) error = name + " needs a value";
            else target = *given;
            return given.has_value();
        };
        auto flag = [&]() {
            if (attached) error = name + " takes no value";
            return !attached;
        };
        std::string text;
        if (name == "--dump") {
            if (!flag()) return false;
            options.action = ScriptAction::dump;
            ++actions;
        } else if (name == "--list") {
            if (!flag()) return false;
            options.action = ScriptAction::list;
            ++actions;
        } else if (name == "--send") {
            if (!needs_value(options.keys)) return false;
            options.action = ScriptAction::send;
            ++actions;
        } else if (name == "--screen") {
            if (!needs_value(text)) return false;
            options.screen_name = text;
        } else if (name == "--format") {
            if (!needs_value(text)) return false;
            const auto format = dump_format_named(text);
            if (!format) {
                error = "--format must be text, ansi or json, not \"" + text + "\"";
                return false;
            }
            options.format = *format;
        } else if (name == "--wait-for") {
            if (!needs_value(text)) return false;
            options.wait_for = text;
        } else if (name == "--timeout") {
            if (!needs_value(text)) return false;
            if (!parse_seconds(text, options.timeout_ms)) {
                error = "--timeout must be a number of seconds above 0, not \"" + text + "\"";
                return false;
            }
        } else if (name == "--password-file") {
            if (!needs_value(options.password_file)) return false;
        } else if (name == "--tls-ca") {
            if (!needs_value(options.tls_ca_file)) return false;
        } else if (name == "--allow-plain") {
            if (!flag()) return false;
            options.allow_plain = true;
        } else if (name == "--tls") {
            if (!needs_value(text)) return false;
            if (text != "require" && text != "required") {
                error = "--tls takes require, not \"" + text + "\"";
                return false;
            }
            options.require_tls = true;
        } else if (name == "--accept-new-key") {
            if (!flag()) return false;
            options.accept_new_key = true;
        } else if (name == "--json") {
            if (!flag()) return false;
            options.json = true;
        } else if (name == "--spx") {
            if (!flag()) return false;
            options.spx_flag = 1;
        } else if (argument.rfind("-p", 0) == 0 && argument.rfind("--", 0) != 0) {
            if (argument.size() > 2) {
                options.relay_text = argument.substr(2);
            } else if (index + 1 < argc) {
                options.relay_text = argv[++index];
            } else {
                error = "-p needs a relay host";
                return false;
            }
            options.relay_given = true;
        } else {
            error = "unknown option " + name + " in script mode";
            return false;
        }
    }
    if (positional_indexes.size() > 1) {
        options.extra_arguments.assign(positional_indexes.begin() + 1, positional_indexes.end());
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
