// The key options that varnel-agent and varnel-relay read alike: --tls, --tls-cert, --tls-key,
// --state-dir and --fingerprint.
#pragma once

#include <string>
#include <vector>

#include "agent/common/program_options.h"
#include "agent/common/tls_keys.h"

namespace varnel::agent {

// The rows for those options, writing into `settings` and `print_fingerprint`, which must outlive
// the scan. --tls takes on, off and required, and remote-required where `remote_required_allowed`.
std::vector<ProgramOption> tls_key_options(AgentTlsSettings& settings, bool& print_fingerprint,
                                           bool remote_required_allowed);

// Why the key options, as scanned, cannot stand together, in the scan's words; empty when they can.
std::string tls_key_options_problem(const AgentTlsSettings& settings);

}  // namespace varnel::agent
