// Parsing varnel-relay's command line.
#include "agent/relay/relay_options.h"

#include <charconv>
#include <functional>

#include "agent/common/agent_log.h"

namespace varnel::agent {

namespace {

constexpr char USAGE[] =
    "usage: varnel-relay [--listen ADDR:PORT] [--allow HOST:PORT]... [--max-connections N]\n"
    "  --listen ADDR:PORT    where to listen (default 127.0.0.1:2035); a bare number\n"
    "                        is a port on 127.0.0.1; IPv6 in brackets: [::]:2035\n"
    "  --allow HOST:PORT     a permitted target; either part may be *. HOST may be an\n"
    "                        IPv6 address ([::1]:2034) or a network (10.0.0.0/8:*,\n"
    "                        [fd00::/8]:2034). A wildcard host or a wider network\n"
    "                        never reaches this machine's loopback: name it to allow it.\n"
    "                        (default, on loopback only: any host, port 2034)\n"
    "  --max-connections N   connections relayed at once (default 256)\n"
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

bool listens_on_loopback(const platform::IpAddress& address) { return address.is_loopback(); }

}  // namespace

RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments) {
    RelayDraft draft;
    RelayConfig& config = draft.config;
    const ProgramOption table[] = {
        {"--listen", std::bind_front(take_listen, std::ref(draft))},
        {"--allow", std::bind_front(take_allow, std::ref(draft))},
        {"--max-connections", std::bind_front(take_max_connections, std::ref(draft))},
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
