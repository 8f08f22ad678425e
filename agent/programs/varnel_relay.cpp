// varnel-relay: forwards Varnel clients to the servers they name, within an allow list, and can
// be the TLS end for its clients.
#include <iostream>
#include <string>
#include <vector>

#include "agent/common/agent_log.h"
#include "agent/common/stop_signals.h"
#include "agent/common/tls_keys.h"
#include "agent/common/tls_startup.h"
#include "agent/relay/relay_options.h"
#include "agent/relay/relay_server.h"

int main(int argc, char** argv) {
    using namespace varnel::agent;
    set_log_program_name("varnel-relay");
    auto options = parse_relay_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.config) return report_options_stop(options);
    RelayConfig& config = *options.config;
    try {
        if (options.print_fingerprint) {
            // The key the relay would use, read only: never a new one.
            std::cout << existing_key_fingerprint(options.tls) << "\n";
            return 0;
        }
        config.tls = start_tls_identity(options.tls, "varnel-relay");
        config.require_tls = options.tls.mode == TlsMode::required;
        install_stop_signals();
        RelayServer relay(config);
        StopOnSignal stop_on_signal(relay);
        log_line("listening on " + endpoint_text(config.listen_address, relay.port()));
        relay.run();
    } catch (const std::exception& error) {
        log_line(error.what());
        return 1;
    }
    return 0;
}
