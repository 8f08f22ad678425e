// Parsing varnel-relay's command line.
#include "agent/relay/relay_options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>

#include "agent/common/agent_log.h"
#include "agent/common/tls_options.h"

namespace varnel::agent {

namespace {

// Turns the arguments into a RelayOptionsResult in two stages. First, scan_options matches them
// against a table of handlers, which write into one shared RelayDraft and return an empty string,
// or the words of the error. Then parse_relay_options settles what depends on several options
// together: the TLS key settings, the state folder and whether the allow list may be left out. The
// draft's contents are moved into the result only after these checks, so a refused command line
// yields no configuration.
constexpr char USAGE[] =
    "usage: varnel-relay [--listen ADDR:PORT] [--allow HOST:PORT]... [--max-connections N]\n"
    "                    [--proxy-header [HOST:PORT[,HOST:PORT...]]] [--request-timeout SECONDS]\n"
    "                    [--max-waiting N] [--tls MODE] [--tls-cert FILE --tls-key FILE]\n"
    "                    [--state-dir DIR] [--fingerprint]\n"
    "  --listen ADDR:PORT    where to listen (default 127.0.0.1:2035); a bare number\n"
    "                        is a port on 127.0.0.1; IPv6 in brackets: [::]:2035\n"
    "  --allow HOST:PORT     a permitted target; either part may be *. HOST may be an\n"
    "                        IPv6 address ([::1]:2034) or a network (10.0.0.0/8:*,\n"
    "                        [fd00::/8]:2034). A wildcard host or a wider network\n"
    "                        never reaches this machine's loopback: name it to allow it.\n"
    "                        (default, on loopback only: any host, port 2034)\n"
    "  --max-connections N   connections relayed at once (default 256)\n"
    "  --proxy-header [HOST:PORT[,HOST:PORT...]]\n"
    "                        write a PROXY protocol v2 header naming the client's\n"
    "                        address first, to every target, or to those listed\n"
    "                        (either part may be *); for servers that trust this\n"
    "                        relay. A client that sends such a header itself is\n"
    "                        refused either way\n"
    "  --request-timeout SECONDS\n"
    "                        how long a client may take to name its target (default 5)\n"
    "  --max-waiting N       connections from one address that may wait to name their\n"
    "                        target at once; a newer one evicts the oldest (default 4)\n"
    "  --tls MODE            off: the original exchange only (the default); on: be the\n"
    "                        TLS end for clients that ask; required: refuse clients\n"
    "                        that name their target in the clear\n"
    "  --tls-cert FILE       the TLS certificate (PEM), with --tls-key; without them\n"
    "                        the relay makes its own key in its state folder\n"
    "  --tls-key FILE        the certificate's private key (PEM)\n"
    "  --state-dir DIR       where the relay keeps its own key (default:\n"
    "                        $STATE_DIRECTORY, else ~/.local/state/varnel-relay)\n"
    "  --fingerprint         print the TLS key's fingerprint and exit (never makes one)\n"
    "  --help                show this text and exit\n"
    "  --version             print the version and exit\n"
    "Each option's value may also follow an '=': --listen=0.0.0.0:2035.\n";

constexpr ProgramText RELAY{"varnel-relay", USAGE};

// What the options say before the allow list's default is settled.
struct RelayDraft {
    // Starts with RelayConfig's own defaults, so an option that isn't given leaves its field as it
    // was.
    RelayConfig config;
    // Kept apart from config.allowed so that an empty list after the scan means no --allow was
    // given. Only a list with entries replaces the one in the config.
    std::vector<RelayTarget> allowed;
    AgentTlsSettings tls{TlsMode::off};
    bool print_fingerprint = false;
};

// The address and port are parsed straight into the config; DEFAULT_RELAY_PORT is handed to the
// parser for a value without a port.
std::string take_listen(RelayDraft& draft, const std::string& value) {
    RelayConfig& config = draft.config;
    if (parse_listen_address(value, DEFAULT_RELAY_PORT, config.listen_address, config.listen_port)) return {};
    return "not an address and port: " + value;
}

// Each call appends, so repeated --allow options add up instead of the last one winning.
std::string take_allow(RelayDraft& draft, const std::string& value) {
    RelayTarget target;
    if (!parse_relay_target(value, target)) return "a target is HOST:PORT: " + value;
    draft.allowed.push_back(target);
    return {};
}

std::string take_max_connections(RelayDraft& draft, const std::string& value) {
    int count = 0;
    // from_chars stops at the first character that isn't part of the number, so the end is
    // compared as well: "12x" parses as 12 but leaves `end` on the x and is refused. An empty
    // value or one too large for an int sets `error`, and "-5" parses but falls below 1.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc() || end != value.data() + value.size() || count < 1) {
        return "--max-connections needs a positive number: " + value;
    }
    // No upper limit is set here: RelayServer's constructor lowers the number to what the free
    // descriptors allow.
    draft.config.max_connections = count;
    return {};
}

// Adds to the list on every use. With a comma-separated value, the items before a bad one are
// already in the draft when the error is returned.
std::string take_proxy_header(RelayDraft& draft, const std::string& value) {
    if (value.empty()) {
        // Every target: a client can then name no address of a trusting server that escapes it.
        draft.config.proxy_header_targets.push_back(RelayTarget{"", 0, true});
        return {};
    }
    // For "a:1,b:2" the first pass finds the comma at 3, takes "a:1" and moves `start` to 4; the
    // second finds no comma, takes "b:2" and returns. After a trailing comma `start` equals the
    // length, which substr accepts, so the parser is given an empty item.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        RelayTarget target;
        if (!parse_relay_target(item, target)) return "a target is HOST:PORT: " + item;
        // Named by the administrator for this header alone: loopback included.
        target.reaches_loopback = true;
        draft.config.proxy_header_targets.push_back(target);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

// A positive whole number no larger than `most`, or an error naming the option.
std::string take_count(const std::string& value, const char* option, int most, int& count) {
    // Parsed into a local so that `count` changes only on success: take_max_waiting passes the
    // config's own field, which must keep its value when the text is refused.
    int parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size() || parsed < 1 || parsed > most) {
        return std::string(option) + " needs a number from 1 to " + std::to_string(most) + ": " + value;
    }
    count = parsed;
    return {};
}

std::string take_request_timeout(RelayDraft& draft, const std::string& value) {
    // The limit also keeps the conversion to milliseconds within an int: 600 * 1000 is 600000.
    constexpr int MOST_SECONDS = 600;
    int seconds = 0;
    std::string error = take_count(value, "--request-timeout", MOST_SECONDS, seconds);
    // On an error `seconds` is still 0, and storing it would leave clients no time at all.
    if (error.empty()) draft.config.connect_request_timeout_ms = seconds * 1000;
    return error;
}

std::string take_max_waiting(RelayDraft& draft, const std::string& value) {
    constexpr int MOST_WAITING = 65535;
    return take_count(value, "--max-waiting", MOST_WAITING, draft.config.max_waiting_per_address);
}

bool listens_on_loopback(const platform::IpAddress& address) { return address.is_loopback(); }

}  // namespace

RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments) {
    RelayDraft draft;
    RelayConfig& config = draft.config;
    // Handlers are bound with std::ref because bind_front would otherwise copy the draft and their
    // writes would be lost. The draft must therefore outlive the table.
    std::vector<ProgramOption> table = {
        {"--listen", std::bind_front(take_listen, std::ref(draft))},
        {"--allow", std::bind_front(take_allow, std::ref(draft))},
        {"--max-connections", std::bind_front(take_max_connections, std::ref(draft))},
        {"--proxy-header", std::bind_front(take_proxy_header, std::ref(draft)), true, true},
        {"--request-timeout", std::bind_front(take_request_timeout, std::ref(draft))},
        {"--max-waiting", std::bind_front(take_max_waiting, std::ref(draft))},
    };
    // Joined to the table before the scan, so the TLS options are recognised in the same pass as
    // the relay's own.
    std::ranges::move(tls_key_options(draft.tls, draft.print_fingerprint, false), std::back_inserter(table));
    if (auto stop = scan_options(arguments, table, RELAY)) return {std::move(*stop)};
    AgentTlsSettings& tls = draft.tls;
    // Checked before --fingerprint can change the mode below, so the settings are judged as they
    // were given.
    if (std::string problem = tls_key_options_problem(tls); !problem.empty()) return {refuse_options(RELAY, problem)};
    // The key the relay would use with TLS on, whatever the mode: an admin checks it first.
    if (draft.print_fingerprint && tls.mode == TlsMode::off) tls.mode = TlsMode::on;
    if (tls.state_folder.empty()) tls.state_folder = default_state_folder("varnel-relay");
    if (!draft.allowed.empty()) {
        config.allowed = std::move(draft.allowed);
    } else if (!listens_on_loopback(config.listen_address)) {
        return {refuse_options(RELAY, "listening on " + endpoint_text(config.listen_address, config.listen_port) +
                                          " needs at least one --allow: the default would let anyone who "
                                          "reaches the relay reach this machine's loopback")};
    }
    RelayOptionsResult result;
    // `config` and `tls` refer into the draft, so nothing may read them there after these moves.
    result.config = std::move(config);
    result.tls = std::move(tls);
    result.print_fingerprint = draft.print_fingerprint;
    return result;
}

}  // namespace varnel::agent
