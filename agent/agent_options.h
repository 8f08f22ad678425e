// varnel-agent's command line and the console password's sources.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/agent_server.h"
#include "agent/tls_keys.h"

namespace varnel::agent {

struct AgentOptionsResult {
    std::optional<AgentConfig> config;  // empty on an error, after --help or --version
    AgentTlsSettings tls;
    bool print_fingerprint = false;     // --fingerprint: print the key's fingerprint and exit
    std::string message;                // the error or the usage text (standard error), or the version line
    bool help = false;
    bool version = false;               // the message goes to standard output
};

// Reads `--listen ADDR:PORT`, `--password-file FILE`, `--name NAME`, `--screen NAME=COMMAND`
// (repeatable), `--help` and `--version`. The password comes from the file (its first line) or else from
// `password_from_environment`; without either the result is an error. A screen's command runs
// through /bin/sh -c; without --screen there is one screen with `default_shell`.
AgentOptionsResult parse_agent_options(const std::vector<std::string>& arguments,
                                       const char* password_from_environment,
                                       const std::string& host_name,
                                       const std::string& default_shell);

// "ADDR:PORT" or "ADDR" (the default port) into host-order numbers. False when malformed.
bool parse_listen_address(const std::string& text, std::uint16_t default_port,
                          std::uint32_t& address, std::uint16_t& port);

// The first line of the file, without its line end. Empty when it cannot be read.
std::optional<std::string> read_password_file(const std::string& path);

}  // namespace varnel::agent
