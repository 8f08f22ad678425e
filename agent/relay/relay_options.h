// varnel-relay's command line, and the rule that keeps a relay open to the network from
// reaching its own machine's loopback services.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/common/program_options.h"
#include "agent/relay/relay_server.h"

namespace varnel::agent {

using RelayOptionsResult = OptionsResult<RelayConfig>;

// Reads `--listen ADDR:PORT`, `--allow HOST:PORT` (repeatable), `--max-connections N`,
// `--proxy-header HOST:PORT[,...]` (repeatable), `--request-timeout SECONDS`, `--max-waiting N`,
// `--help` and `--version`, each value also as `--option=VALUE`. Without --allow the relay may reach any host's port 2034, its own loopback included,
// but only while it listens on loopback itself: listening on any other address needs an --allow.
RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments);

}  // namespace varnel::agent
