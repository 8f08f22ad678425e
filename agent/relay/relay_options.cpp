// Parsing varnel-relay's command line.
#include "agent/relay/relay_options.h"

#include <charconv>
#include <functional>

#include "agent/common/agent_log.h"

namespace varnel::agent {

namespace {

constexpr char USAGE[] =
    "usage: varnel-relay [--listen ADDR:PORT] [--allow HOST:PORT]... [--max-connections N]\n"
    "                    [--proxy-header HOST:PORT[,HOST:PORT...]] [--request-timeout SECONDS]\n"
    "                    [--max-waiting N]\n"
    "  --listen ADDR:PORT    where to listen (default 127.0.0.1:2035); a bare number\n"
    "                        is a port on 127.0.0.1\n"
    "  --allow HOST:PORT     a permitted target; either part may be *. A wildcard host\n"
    "                        never reaches this machine's loopback: name it to allow it.\n"
    "                        (default, on loopback only: any host, port 2034)\n"
    "  --max-connections N   connections relayed at once (default 256)\n"
    "  --proxy-header HOST:PORT[,HOST:PORT...]\n"
    "                        targets that get a PROXY protocol v2 header naming the\n"
    "                        client's address first; only for servers that trust this\n"
    "                        relay (either part may be *)\n"
    "  --request-timeout SECONDS\n"
    "                        how long a client may take to name its target (default 5)\n"
    "  --max-waiting N       connections from one address that may wait to name their\n"
    "                        target at once; a newer one evicts the oldest (default 4)\n"
    "  --help                show this text and exit\n"
    "  --version             print the version and exit\n"
    "Each option's value may also follow an '=': --listen=0.0.0.0:2035.\n";

constexpr ProgramText RELAY{"varnel-relay", USAGE};

// What the options say before the allow list's default is settled.
struct RelayDraft {
    RelayConfig config;
    std::vector<RelayTarget> allowed;
};

std::string take_listen(RelayDraft& draft, const std::string& value) {
    RelayConfig& config = draft.config;
    if (parse_listen_address(value, DEFAULT_RELAY_PORT, config.listen_address, config.listen_port)) return {};
    return "not an address and port: " + value;
}

std::string take_allow(RelayDraft& draft, const std::string& value) {
    RelayTarget target;
    if (!parse_relay_target(value, target)) return "a target is HOST:PORT: " + value;
    draft.allowed.push_back(target);
    return {};
}

std::string take_max_connections(RelayDraft& draft, const std::string& value) {
    int count = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc() || end != value.data() + value.size() || count < 1) {
        return "--max-connections needs a positive number: " + value;
    }
    draft.config.max_connections = count;
    return {};
}

std::string take_proxy_header(RelayDraft& draft, const std::string& value) {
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
    int parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size() || parsed < 1 || parsed > most) {
        return std::string(option) + " needs a number from 1 to " + std::to_string(most) + ": " + value;
    }
    count = parsed;
    return {};
}

std::string take_request_timeout(RelayDraft& draft, const std::string& value) {
    constexpr int MOST_SECONDS = 600;
    int seconds = 0;
    std::string error = take_count(value, "--request-timeout", MOST_SECONDS, seconds);
    if (error.empty()) draft.config.connect_request_timeout_ms = seconds * 1000;
    return error;
}

std::string take_max_waiting(RelayDraft& draft, const std::string& value) {
    constexpr int MOST_WAITING = 65535;
    return take_count(value, "--max-waiting", MOST_WAITING, draft.config.max_waiting_per_address);
}

bool listens_on_loopback(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments) {
    RelayDraft draft;
    RelayConfig& config = draft.config;
    const ProgramOption table[] = {
        {"--listen", std::bind_front(take_listen, std::ref(draft))},
        {"--allow", std::bind_front(take_allow, std::ref(draft))},
        {"--max-connections", std::bind_front(take_max_connections, std::ref(draft))},
        {"--proxy-header", std::bind_front(take_proxy_header, std::ref(draft))},
        {"--request-timeout", std::bind_front(take_request_timeout, std::ref(draft))},
        {"--max-waiting", std::bind_front(take_max_waiting, std::ref(draft))},
    };
    if (auto stop = scan_options(arguments, table, RELAY)) return {std::move(*stop)};
    if (!draft.allowed.empty()) {
        config.allowed = std::move(draft.allowed);
    } else if (!listens_on_loopback(config.listen_address)) {
        return {refuse_options(RELAY, "listening on " + endpoint_text(config.listen_address, config.listen_port) +
                                          " needs at least one --allow: the default would let anyone who "
                                          "reaches the relay reach this machine's loopback")};
    }
    RelayOptionsResult result;
    result.config = std::move(config);
    return result;
}

}  // namespace varnel::agent
