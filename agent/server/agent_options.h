// varnel-agent's command line and the console password's sources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/server/agent_server.h"
#include "agent/common/program_options.h"
#include "agent/common/tls_keys.h"

namespace varnel::agent {

struct AgentOptionsResult : OptionsResult<AgentConfig> {
    using OptionsResult::OptionsResult;

    AgentTlsSettings tls;
    bool print_fingerprint = false;  // --fingerprint: print the key's fingerprint and exit
};

// Reads `--listen ADDR:PORT`, `--password-file FILE`, `--name NAME`, `--screen NAME=COMMAND`
// (repeatable), `--slp ADDR[:PORT]`, `--slp-interface NAME` (repeatable), the TLS options,
// `--restart-delay SECONDS`, `--trust-relay ADDR[,ADDR...]`, `--help`
// and `--version`, each value also as `--option=VALUE`. With --fingerprint no password is needed. The password comes from the file (its first line) or else from
// `password_from_environment`; without either the result is an error. A screen's command runs
// through /bin/sh -c; without --screen there is one screen with `default_shell`.
AgentOptionsResult parse_agent_options(const std::vector<std::string>& arguments,
                                       const char* password_from_environment,
                                       const std::string& host_name,
                                       const std::string& default_shell);

// The first line of the file, without its line end, in `password`. False when the file cannot be
// read, or when anyone but its owner may read or change it; `reason` then says why in words.
bool read_password_file(const std::string& path, std::string& password, std::string& reason);

}  // namespace varnel::agent
