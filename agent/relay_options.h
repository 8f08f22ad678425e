// varnel-relay's command line, and the rule that keeps a relay open to the network from
// reaching its own machine's loopback services.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/relay_server.h"

namespace varnel::agent {

struct RelayOptionsResult {
    std::optional<RelayConfig> config;  // empty on an error or after --help or --version
    std::string message;                // for standard error: the error, or the usage text
    bool help = false;
    bool version = false;
};

// Reads `--listen ADDR:PORT`, `--allow HOST:PORT` (repeatable), `--max-connections N`,
// `--help` and `--version`. Without --allow the relay may reach any host's port 2034, its own loopback included,
// but only while it listens on loopback itself: listening on any other address needs an --allow.
RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments);

}  // namespace varnel::agent
