// Taking up the TLS key at start.
#include "agent/common/tls_startup.h"

#include "agent/common/agent_log.h"

namespace varnel::agent {

// Gets the identity from load_agent_identity() and logs the outcome: the key's file only when it
// was made just now, and the fingerprint whenever there is an identity.
std::shared_ptr<platform::TlsServerIdentity> start_tls_identity(const AgentTlsSettings& settings,
                                                                const std::string& common_name) {
    std::string made;
    auto identity = load_agent_identity(settings, common_name, made);
    if (!made.empty()) log_line("made a new TLS key: " + made);
    if (identity) log_line("TLS key " + identity->fingerprint());
    return identity;
}

}  // namespace varnel::agent
