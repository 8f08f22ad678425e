// varnel-relay's command line, and the rule that keeps a relay open to the network from
// reaching its own machine's loopback services.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/common/program_options.h"
#include "agent/common/tls_keys.h"
#include "agent/relay/relay_server.h"

namespace varnel::agent {

struct RelayOptionsResult : OptionsResult<RelayConfig> {
    using OptionsResult::OptionsResult;
    // The key is read (or made) after the options; remote_required is not a relay's mode.
    AgentTlsSettings tls;
    bool print_fingerprint = false;
};

// Reads `--listen ADDR:PORT` (IPv6 as `[ADDR]:PORT`), `--allow HOST:PORT` (repeatable; see
// relay_targets.h for the forms), `--max-connections N`,
// `--proxy-header HOST:PORT[,...]` (repeatable), `--request-timeout SECONDS`, `--max-waiting N`,
// `--tls on|off|required`, `--tls-cert FILE`, `--tls-key FILE`, `--state-dir DIR`, `--fingerprint`,
// `--help` and `--version`, each value also as `--option=VALUE`. Without --allow the relay may reach any host's port 2034, its own loopback included,
// but only while it listens on loopback itself: listening on any other address needs an --allow.
RelayOptionsResult parse_relay_options(const std::vector<std::string>& arguments);

}  // namespace varnel::agent
