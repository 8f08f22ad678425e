// The TLS key as varnel-agent and varnel-relay take it up at start, and what their logs say of it.
#pragma once

#include <memory>
#include <string>

#include "agent/common/tls_keys.h"
#include "platform/tls.h"

namespace varnel::agent {

// The identity the settings name (see load_agent_identity), with a line in the log for a key made
// now and one for the key's fingerprint. Null, and nothing logged, for TlsMode::off. Throws
// std::runtime_error with the reason in words.
std::shared_ptr<platform::TlsServerIdentity> start_tls_identity(const AgentTlsSettings& settings,
                                                                const std::string& common_name);

}  // namespace varnel::agent
