// Parsing varnel-agent's command line.
#include "agent/server/agent_options.h"

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "agent/common/tls_options.h"
#include "platform/slp/slp_config.h"
#include "platform/socket.h"

namespace varnel::agent {

namespace {

// The refusal in take_screen spells this number out as text, so the two must change together.
constexpr std::size_t MAX_SCREENS = 64;
// An explicit --name or a screen name over this limit is refused, while a host name used as the
// default is cut to it. The message in take_name repeats the number.
constexpr std::size_t MAX_NAME_LENGTH = 200;  // bytes; keeps every list within one packet

// The defaults and port numbers here are plain text, not built from the constants the parser uses,
// so a changed default has to be changed here as well. The same goes for an option added to the
// table in parse_agent_options.
constexpr char USAGE[] =
    "usage: varnel-agent [--listen ADDR:PORT] [--password-file FILE] [--name NAME]\n"
    "                    [--screen NAME=COMMAND]... [--slp ADDR[:PORT] [--slp-interface NAME]...]\n"
    "                    [--restart-delay SECONDS] [--trust-relay ADDR[,ADDR...]]\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:2034); a bare number\n"
    "                       is a port on 127.0.0.1; IPv6 in brackets: [::1]:2034,\n"
    "                       [::]:2034 for every address, IPv4 included\n"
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
    "  --tls MODE           on: offer TLS (the default); required: refuse logins\n"
    "                       without it; remote-required: refuse them but from\n"
    "                       loopback; off: the original protocol only\n"
    "  --tls-cert FILE      the TLS certificate (PEM), with --tls-key; without them\n"
    "                       the agent makes its own key in its state folder\n"
    "  --tls-key FILE       the certificate's private key (PEM)\n"
    "  --state-dir DIR      where the agent keeps its own key (default:\n"
    "                       $STATE_DIRECTORY, else ~/.local/state/varnel-agent)\n"
    "  --fingerprint        print the fingerprint of the key the running agent uses\n"
    "                       and exit: the key --tls-key or --state-dir names, else\n"
    "                       the service's ($STATE_DIRECTORY, else\n"
    "                       /var/lib/varnel-agent); never makes one\n"
    "  --restart-delay SECONDS\n"
    "                       start a screen's program again this long after it ends\n"
    "                       (default 1; 0: the screen goes with its program); one\n"
    "                       that keeps ending at once waits longer each time\n"
    "  --trust-relay ADDR[,ADDR...]\n"
    "                       relays (addresses or networks: 192.0.2.7, 192.0.2.0/24)\n"
    "                       whose connections begin with a PROXY protocol v2 header\n"
    "                       naming the client, who is then throttled and capped by\n"
    "                       that address; their connections without a valid header\n"
    "                       are closed, and no other address may send one. Trust only\n"
    "                       addresses no local user can use\n"
    "  --help               show this text and exit\n"
    "  --version            print the version and exit\n"
    "Each option's value may also follow an '=': --listen=0.0.0.0:2034.\n";

constexpr ProgramText AGENT{"varnel-agent", USAGE};

// What the options say before the password and the defaults are settled.
struct AgentDraft {
    AgentConfig config;
    // Unset means the option was not given, and only then does settle_password turn to the
    // environment.
    std::optional<std::string> password_file;
    // Held apart from config.slp because --slp-interface may come before --slp, when there is no
    // endpoint to add to yet; take_slp also replaces the whole endpoint.
    std::vector<std::string> slp_interfaces;
    AgentTlsSettings tls;
    bool print_fingerprint = false;
};

// Splits at the first '=', so later ones belong to the command: "build=make CC=gcc" gives the name
// "build" and the command "make CC=gcc".
std::optional<ScreenDefinition> parse_screen(const std::string& text) {
    const auto equals = text.find('=');
    // Refuses an empty name ("=top"), a missing '=' ("top") and an empty command ("top=").
    if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) return std::nullopt;
    // The index of '=' is also the length of the name, so 200 bytes pass and 201 do not.
    if (equals > MAX_NAME_LENGTH) return std::nullopt;
    // The whole command stays one argument, leaving quoting, pipes and variables to the shell.
    return ScreenDefinition{text.substr(0, equals), {"/bin/sh", "-c", text.substr(equals + 1)}};
}

// Like the other take_ functions, this is called with the option's value and returns an empty
// string on success, or else the message for the operator.
std::string take_listen(AgentDraft& draft, const std::string& value) {
    AgentConfig& config = draft.config;
    if (parse_listen_address(value, DEFAULT_AGENT_PORT, config.listen_address, config.listen_port)) return {};
    return "not an address and port: " + value;
}

std::string take_slp(AgentDraft& draft, const std::string& value) {
    // Parsed into a local first, so config.slp becomes set only by a valid address; the checks in
    // parse_agent_options read its presence as "SLP is on".
    SlpEndpoint slp;
    if (!parse_listen_address(value, platform::SLP_PORT, slp.address, slp.port)) {
        return "not an address and port: " + value;
    }
    draft.config.slp = slp;
    return {};
}

std::string take_slp_interface(AgentDraft& draft, const std::string& value) {
    // IF_NAMESIZE counts the terminating null, hence >= rather than >. Whether such an interface
    // exists is not checked here.
    if (value.empty() || value.size() >= IF_NAMESIZE) return "not an interface name: " + value;
    draft.slp_interfaces.push_back(value);
    return {};
}

std::string take_password_file(AgentDraft& draft, const std::string& value) {
    // Only the path is noted. The file is opened in settle_password, after the whole command line
    // is read, so --fingerprint never touches it.
    draft.password_file = value;
    return {};
}

std::string take_name(AgentDraft& draft, const std::string& value) {
    if (value.empty() || value.size() > MAX_NAME_LENGTH) return "the name must have 1 to 200 bytes";
    draft.config.server_name = value;
    return {};
}

std::string take_screen(AgentDraft& draft, const std::string& value) {
    auto screen = parse_screen(value);
    if (!screen) return "a screen is NAME=COMMAND: " + value;
    // Tested before the push, so the 64th screen is accepted and the 65th refused.
    if (draft.config.screens.size() == MAX_SCREENS) return "at most 64 screens";
    draft.config.screens.push_back(std::move(*screen));
    return {};
}

std::string take_restart_delay(AgentDraft& draft, const std::string& value) {
    constexpr int MAX_SECONDS = 3600;
    int seconds = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The end check refuses trailing text: "5s" parses as 5 but stops at the 's'. A number too
    // large for int sets the error, and "-1" parses but fails the range test.
    if (value.empty() || error != std::errc{} || end != value.data() + value.size() || seconds < 0 || seconds > MAX_SECONDS) {
        return "--restart-delay takes whole seconds from 0 to 3600: " + value;
    }
    draft.config.restart.delay = std::chrono::seconds(seconds);
    return {};
}

std::string take_trust_relay(AgentDraft& draft, const std::string& value) {
    std::size_t start = 0;
    while (true) {
        const auto comma = value.find(',', start);
        // After a trailing comma start equals the size, which substr permits: the item is then
        // empty and goes through the parser like any other.
        const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        platform::IpNetwork network;
        if (!platform::parse_ip_network(item, network)) return "not an address or network: " + item;
        draft.config.trusted_relays.push_back(network);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

// The password from its file or the environment; the error for the operator when there is none.
std::string settle_password(AgentDraft& draft, const char* password_from_environment) {
    std::string& password = draft.config.password;
    // A file that was named takes precedence, and failing to read it is an error, not a reason to
    // fall back on the environment.
    if (draft.password_file) {
        std::string reason;
        if (!read_password_file(*draft.password_file, password, reason)) {
            return "cannot read the password file " + *draft.password_file + ": " + reason;
        }
    } else if (password_from_environment) {
        password = password_from_environment;
    } else {
        return "no console password: give --password-file FILE or set VARNEL_PASSWORD";
    }
    // An empty password would let anyone who computes the digest of nothing in.
    if (!password.empty()) return {};
    return draft.password_file
               ? "the password file " + *draft.password_file + " gives an empty password (its first line is empty)"
               : "VARNEL_PASSWORD is empty: the console password may not be empty";
}

}  // namespace

bool read_password_file(const std::string& path, std::string& password, std::string& reason) {
    // The unique_ptr closes the file on every return below. The 'e' asks for close-on-exec, so
    // programs started later do not inherit the descriptor.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    // Judged on the file opened, not on whatever the name points to by now.
    struct stat status{};
    if (::fstat(::fileno(file.get()), &status) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Any permission bit for group or others refuses a regular file: 0640 leaves 040 and fails,
    // 0600 and 0400 leave nothing and pass. Pipes and devices skip this test.
    if (S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        reason = std::string("its group or others may read or change it (mode ") + mode + "; chmod 600 it)";
        return false;
    }
    // From here on a failed read can leave part of the line in the password, so callers may use it
    // only when the result is true.
    password.clear();
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    while ((c = std::fgetc(file.get())) != EOF && c != '\n') password.push_back(static_cast<char>(c));
    // A directory opens, and fails at the first read.
    if (std::ferror(file.get())) {
        reason = std::strerror(errno);
        return false;
    }
    // Drops the carriage return of a CRLF line end. An empty first line still returns true;
    // settle_password is what refuses it.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// Handlers first collect values into the draft; checks that involve several options run only after
// the scan, so the order on the command line does not matter to them.
AgentOptionsResult parse_agent_options(const std::vector<std::string>& arguments,
                                       const char* password_from_environment,
                                       const std::string& host_name,
                                       const std::string& default_shell) {
    AgentDraft draft;
    AgentConfig& config = draft.config;
    config.server_name = host_name.substr(0, MAX_NAME_LENGTH);
    config.description = "Varnel agent";

    // std::ref is essential: bind_front would otherwise store a copy of the draft in each entry,
    // and the values would be lost.
    std::vector<ProgramOption> table = {
        {"--listen", std::bind_front(take_listen, std::ref(draft))},
        {"--password-file", std::bind_front(take_password_file, std::ref(draft))},
        {"--name", std::bind_front(take_name, std::ref(draft))},
        {"--screen", std::bind_front(take_screen, std::ref(draft))},
        {"--slp", std::bind_front(take_slp, std::ref(draft))},
        {"--slp-interface", std::bind_front(take_slp_interface, std::ref(draft))},
        {"--restart-delay", std::bind_front(take_restart_delay, std::ref(draft))},
        {"--trust-relay", std::bind_front(take_trust_relay, std::ref(draft))},
    };
    std::ranges::move(tls_key_options(draft.tls, draft.print_fingerprint, true), std::back_inserter(table));
    // A result here means parsing ends at once, and it is passed on unchanged.
    if (auto stop = scan_options(arguments, table, AGENT)) return std::move(*stop);
    auto refuse = [](std::string_view error) -> AgentOptionsResult { return refuse_options(AGENT, error); };

    const AgentTlsSettings& tls = draft.tls;
    if (std::string problem = tls_key_options_problem(tls); !problem.empty()) return refuse(problem);
    if (tls.mode == TlsMode::off && draft.print_fingerprint) return refuse("--fingerprint needs TLS on");
    AgentOptionsResult result;
    result.tls = tls;
    // Returning here also skips the SLP checks and the default screen, so this config may have no
    // password and no screens; callers must look at print_fingerprint before using it.
    if (draft.print_fingerprint) {
        // The key alone is wanted: no password is needed to print it.
        result.config = std::move(config);
        result.print_fingerprint = true;
        return result;
    }

    if (!draft.slp_interfaces.empty()) {
        // The interfaces matter only for the multicast group, which is answered on port 427 alone.
        if (!config.slp || config.slp->port != platform::SLP_PORT) {
            return refuse("--slp-interface needs --slp on port 427");
        }
        config.slp->interfaces = std::move(draft.slp_interfaces);
    }
    // Clients take what follows the announcement's last ';' as the name.
    if (config.slp && config.server_name.find(';') != std::string::npos) {
        // Applies to the final name, so a host name taken as the default can be refused too. With
        // "lab;2" clients would show just "2".
        return refuse("with --slp the name may not contain ';'");
    }
    if (std::string error = settle_password(draft, password_from_environment); !error.empty()) return refuse(error);
    // The default shell is started directly as the program, not through /bin/sh -c as --screen
    // commands are.
    if (config.screens.empty()) config.screens.push_back({"Shell", {default_shell}});
    // config refers to draft.config, which is emptied by this move, so nothing may read it
    // afterwards.
    result.config = std::move(config);
    return result;
}

}  // namespace varnel::agent
