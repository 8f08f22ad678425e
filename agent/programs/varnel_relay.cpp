// varnel-relay: forwards Varnel clients to the servers they name, within an allow list.
#include <string>
#include <vector>

#include "agent/common/agent_log.h"
#include "agent/relay/relay_options.h"
#include "agent/relay/relay_server.h"
#include "agent/common/stop_signals.h"

int main(int argc, char** argv) {
    using namespace varnel::agent;
    set_log_program_name("varnel-relay");
    auto options = parse_relay_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.config) return report_options_stop(options);
    const RelayConfig& config = *options.config;
    try {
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
