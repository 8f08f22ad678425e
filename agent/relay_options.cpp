// Parsing varnel-relay's command line.
#include "agent/relay_options.h"

#include <charconv>

#include "agent/agent_options.h"
#include "agent/agent_log.h"

namespace varnel::agent {

namespace {

// Sent alone for --help and appended to each parse error. The defaults quoted in it are plain
// text, so a change to DEFAULT_RELAY_PORT or to the defaults in RelayConfig has to be repeated
// here.
const char* const USAGE =
    "usage: varnel-relay [--listen ADDR:PORT] [--allow HOST:PORT]... [--max-connections N]\n"
    "  --listen ADDR:PORT    where to listen (default 127.0.0.1:2035)\n"
    "  --allow HOST:PORT     a permitted target; either part may be *. A wildcard host\n"
    "                        never reaches this machine's loopback: name it to allow it.\n"
    "                        (default, on loopback only: any host, port 2034)\n"
    "  --max-connections N   connections relayed at once (default 256)\n"
    "  --version             print the version and exit\n";

// Leaves `config` empty, which is how the caller tells an error from a usable result.
RelayOptionsResult failure(std::string message) {
    RelayOptionsResult result;
    result.message = std::move(message) + "\n" + USAGE;
    return result;
}

bool listens_on_loopback(std::uint32_t address) { return (address >> 24) == 127; }

}  // namespace

// Arguments are handled left to right and the first one that settles the result returns at once:
// "--help" before a bad option still prints the usage, after it the error is reported. A repeated
// --listen or --max-connections overwrites the earlier value, while --allow accumulates.
RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments) {
    RelayConfig config;
    std::vector<RelayTarget> allowed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            RelayOptionsResult result;
            result.help = true;
            result.message = USAGE;
            return result;
        }
        if (option == "--version") {
            RelayOptionsResult result;
            result.version = true;
            return result;
        }
        const bool known = option == "--listen" || option == "--allow" || option == "--max-connections";
        // Each option that gets this far takes a value, so one standing last is incomplete. The
        // next argument is consumed as the value whatever it looks like, even if it starts with
        // dashes.
        if (!known || i + 1 >= arguments.size()) return failure("unknown or incomplete argument: " + option);
        const std::string& value = arguments[++i];
        if (option == "--listen") {
            if (!parse_listen_address(value, DEFAULT_RELAY_PORT, config.listen_address, config.listen_port)) {
                return failure("not an address and port: " + value);
            }
        } else if (option == "--allow") {
            RelayTarget target;
            if (!parse_relay_target(value, target)) return failure("a target is HOST:PORT: " + value);
            allowed.push_back(target);
        } else {
            int count = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
            if (error != std::errc() || end != value.data() + value.size() || count < 1) {
                return failure("--max-connections needs a positive number: " + value);
            }
            config.max_connections = count;
        }
    }
    // Checked after the loop because --listen may follow --allow or precede it. One --allow
    // replaces the whole default list, including its permission to reach loopback.
    if (!allowed.empty()) {
        config.allowed = std::move(allowed);
    } else if (!listens_on_loopback(config.listen_address)) {
        return failure("listening on " + endpoint_text(config.listen_address, config.listen_port) +
                       " needs at least one --allow: the default would let anyone who reaches the relay "
                       "reach this machine's loopback");
    }
    RelayOptionsResult result;
    result.config = std::move(config);
    return result;
}

}  // namespace varnel::agent
