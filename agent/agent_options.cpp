// Parsing varnel-agent's command line.
#include "agent/agent_options.h"

#include <net/if.h>

#include <charconv>
#include <fstream>

#include "platform/slp/slp_config.h"
#include "platform/socket.h"

namespace varnel::agent {

namespace {

// Turns the argument list into a configuration plus TLS settings, or into a message with no
// configuration. One loop splits each argument into option and value and stores the result; rules
// that tie options together (certificate with key, interfaces with the SLP port, name with SLP)
// are checked after the loop, so the order of the options does not matter to them. The password is
// looked up only once those checks have passed. A failed check returns at once through failure(),
// which leaves config empty.
constexpr std::size_t MAX_SCREENS = 64;
// The refusal texts further down spell out 200 and 64 as words, so a change to either limit has to
// be made there too.
constexpr std::size_t MAX_NAME_LENGTH = 200;  // bytes; keeps every list within one packet

const char* const USAGE =
    "usage: varnel-agent [--listen ADDR:PORT] [--password-file FILE] [--name NAME]\n"
    "                    [--screen NAME=COMMAND]... [--slp ADDR[:PORT] [--slp-interface NAME]...]\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:2034)\n"
    "  --password-file FILE the console password is the file's first line;\n"
    "                       otherwise it is taken from VARNEL_PASSWORD\n"
    "  --name NAME          server name shown by clients (default: the host name)\n"
    "  --screen NAME=CMD    a screen running CMD through /bin/sh -c (repeatable;\n"
    "                       default: one screen with your shell)\n"
    "  --slp ADDR[:PORT]    answer SLP service requests on this UDP address (default\n"
    "                       port 427), so that clients whose SLP configuration names\n"
    "                       it as a directory agent find this agent; on port 427\n"
    "                       it also answers the SLP multicast group, so that\n"
    "                       clients with no SLP configuration find it\n"
    "  --slp-interface NAME join the multicast group on this interface (repeatable;\n"
    "                       default: the one holding the --slp address, or every\n"
    "                       interface that can multicast for 0.0.0.0)\n"
    "  --tls on|off|required offer TLS (default on), or refuse logins without it\n"
    "  --tls-cert FILE      the TLS certificate (PEM), with --tls-key; without them\n"
    "                       the agent makes its own key in its state folder\n"
    "  --tls-key FILE       the certificate's private key (PEM)\n"
    "  --state-dir DIR      where the agent keeps its own key (default:\n"
    "                       $STATE_DIRECTORY, else ~/.local/state/varnel-agent)\n"
    "  --fingerprint        print the TLS key's fingerprint and exit\n"
    "  --version            print the version and exit\n";

// Leaves config empty and help and version false, which is how the caller tells an error from the
// other outcomes.
AgentOptionsResult failure(std::string message) {
    AgentOptionsResult result;
    result.message = std::move(message) + "\n" + USAGE;
    return result;
}

// The whole text must be a number: from_chars stops at the first other character, so "80x" fails
// the end check, and an empty text or a value too big for unsigned sets error. "65535" passes and
// "65536" fails the range check. port is written only on success; 0 is accepted.
bool parse_port(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Splits at the first '=', so the command may hold more of them: "Logs=env A=1 top" gives the name
// "Logs" and the command "env A=1 top".
std::optional<ScreenDefinition> parse_screen(const std::string& text) {
    const auto equals = text.find('=');
    // Refuses an empty name, a text without '=' and an empty command, in that order.
    if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) return std::nullopt;
    // The position of the '=' is also the length of the name in bytes.
    if (equals > MAX_NAME_LENGTH) return std::nullopt;
    return ScreenDefinition{text.substr(0, equals), {"/bin/sh", "-c", text.substr(equals + 1)}};
}

}  // namespace

bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          std::uint32_t& address, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    port = default_port;
    if (colon != std::string::npos && !parse_port(std::string_view(text).substr(colon + 1), port)) {
        return false;
    }
    return platform::parse_ipv4_address(host, address);
}

// An empty file gives an empty string, not nullopt; parse_agent_options refuses the two with
// different messages.
std::optional<std::string> read_password_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string line;
    std::getline(file, line);
    // getline drops only the '\n', so a file with CRLF line ends would otherwise add a '\r' to the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

AgentOptionsResult parse_agent_options(const std::vector<std::string>& arguments,
                                       const char* password_from_environment,
                                       const std::string& host_name,
                                       const std::string& default_shell) {
    AgentConfig config;
    // A long host name is cut to the limit, since the operator did not type it; a long --name is
    // refused instead.
    config.server_name = host_name.substr(0, MAX_NAME_LENGTH);
    config.description = "Varnel agent";
    std::optional<std::string> password_file;
    // Kept apart from config.slp until the loop is over: --slp may come after --slp-interface, and
    // each --slp replaces the whole endpoint.
    std::vector<std::string> slp_interfaces;
    AgentTlsSettings tls;
    bool print_fingerprint = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        std::string value;
        bool has_value = false;
        // Splits at the first '=' only, so "--screen=Logs=top" gives the option "--screen" and the
        // value "Logs=top". Arguments without the leading "--" stay whole.
        if (auto equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            has_value = true;
        }
        // Returns where it stands: options after it are not looked at, but a bad one before it has
        // already been refused.
        if (option == "--help" || option == "-h") {
            AgentOptionsResult result;
            result.help = true;
            result.message = USAGE;
            return result;
        }
        if (option == "--fingerprint") {
            print_fingerprint = true;
            continue;
        }
        if (option == "--version") {
            AgentOptionsResult result;
            result.version = true;
            result.message = "varnel-agent " VARNEL_VERSION "\n";
            return result;
        }
        // Must name the same options as the chain below, whose last else takes whatever is left as
        // --screen. An option added here without a branch of its own would be read as a screen.
        const bool takes_value = option == "--listen" || option == "--password-file" ||
                                 option == "--name" || option == "--screen" || option == "--slp" ||
                                 option == "--slp-interface" || option == "--tls" || option == "--tls-cert" ||
                                 option == "--tls-key" || option == "--state-dir";
        if (!takes_value) return failure("unknown argument: " + option);
        // has_value tells "--name=", an empty value, from "--name", which takes the next argument.
        // That argument is taken as it is, even when it starts with "--", and the increment keeps
        // the loop from reading it again as an option.
        if (!has_value) {
            if (i + 1 >= arguments.size()) return failure(option + " needs a value");
            value = arguments[++i];
        }
        if (option == "--listen") {
            if (!parse_listen_address(value, DEFAULT_AGENT_PORT, config.listen_address, config.listen_port)) {
                return failure("not an address and port: " + value);
            }
        } else if (option == "--slp") {
            SlpEndpoint slp;
            if (!parse_listen_address(value, platform::SLP_PORT, slp.address, slp.port)) {
                return failure("not an address and port: " + value);
            }
            config.slp = slp;
        } else if (option == "--slp-interface") {
            // IF_NAMESIZE counts the terminating null, so with Linux's 16 the longest name
            // accepted has 15 bytes.
            if (value.empty() || value.size() >= IF_NAMESIZE) return failure("not an interface name: " + value);
            slp_interfaces.push_back(value);
        } else if (option == "--tls") {
            if (value == "on") {
                tls.mode = TlsMode::on;
            } else if (value == "off") {
                tls.mode = TlsMode::off;
            } else if (value == "required") {
                tls.mode = TlsMode::required;
            } else {
                return failure("--tls takes on, off or required: " + value);
            }
        } else if (option == "--tls-cert") {
            tls.certificate_file = value;
        } else if (option == "--tls-key") {
            tls.key_file = value;
        } else if (option == "--state-dir") {
            tls.state_folder = value;
        } else if (option == "--password-file") {
            password_file = value;
        } else if (option == "--name") {
            if (value.empty() || value.size() > MAX_NAME_LENGTH) return failure("the name must have 1 to 200 bytes");
            config.server_name = value;
        } else {
            auto screen = parse_screen(value);
            if (!screen) return failure("a screen is NAME=COMMAND: " + value);
            // Tested before the screen is added, so the 64th is taken and the 65th refused.
            if (config.screens.size() == MAX_SCREENS) return failure("at most 64 screens");
            config.screens.push_back(std::move(*screen));
        }
    }

    // An empty path stands for an option that was not given, so the two sides differ exactly when
    // only one of the files is named.
    if (tls.certificate_file.empty() != tls.key_file.empty()) return failure("--tls-cert and --tls-key go together");
    if (tls.mode == TlsMode::off && print_fingerprint) return failure("--fingerprint needs TLS on");
    if (print_fingerprint) {
        // The key alone is wanted: no password is needed to print it.
        AgentOptionsResult result;
        // config must be set here too, because an empty one means an error. Its password is still
        // empty, so the caller has to look at print_fingerprint before it runs anything with this
        // configuration.
        result.config = std::move(config);
        result.tls = std::move(tls);
        result.print_fingerprint = true;
        return result;
    }
    if (!slp_interfaces.empty()) {
        // The port test relies on the && and || order: config.slp is only dereferenced once it is
        // known to hold an endpoint.
        if (!config.slp || config.slp->port != platform::SLP_PORT) {
            return failure("--slp-interface needs --slp on port 427");
        }
        config.slp->interfaces = std::move(slp_interfaces);
    }
    // Clients take what follows the announcement's last ';' as the name.
    if (config.slp && config.server_name.find(';') != std::string::npos) {
        // server_name may still be the host name, so a ';' there is refused as well as one from
        // --name.
        return failure("with --slp the name may not contain ';'");
    }
    // The file wins over the environment. One that cannot be read is an error and does not fall
    // back to VARNEL_PASSWORD.
    if (password_file) {
        auto password = read_password_file(*password_file);
        if (!password) return failure("cannot read the password file " + *password_file);
        config.password = std::move(*password);
    } else if (password_from_environment) {
        // Null means the variable is not set; a variable set to nothing gets here and is refused
        // just below with its own message.
        config.password = password_from_environment;
    } else {
        return failure("no console password: give --password-file FILE or set VARNEL_PASSWORD");
    }
    // An empty password would let anyone who computes the digest of nothing in.
    if (config.password.empty()) {
        return failure(password_file ? "the password file " + *password_file + " gives an empty password (its first line is empty)"
                                     : std::string("VARNEL_PASSWORD is empty: the console password may not be empty"));
    }
    // The default screen starts the shell directly, as a command of one element, where a --screen
    // command goes through /bin/sh -c.
    if (config.screens.empty()) config.screens.push_back({"Shell", {default_shell}});
    AgentOptionsResult result;
    result.config = std::move(config);
    result.tls = std::move(tls);
    return result;
}

}  // namespace varnel::agent
