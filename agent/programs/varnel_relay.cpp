// varnel-relay: forwards Varnel clients to the servers they name, within an allow list.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_log.h"
#include "agent/relay_options.h"
#include "agent/relay_server.h"

namespace {

varnel::agent::RelayServer* volatile running_relay = nullptr;
volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
    if (running_relay) running_relay->stop();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varnel::agent;
    set_log_program_name("varnel-relay");
    auto options = parse_relay_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.version) {
        std::cout << "varnel-relay " VARNEL_VERSION "\n";
        return 0;
    }
    if (!options.config) {
        std::cerr << options.message;
        return options.help ? 0 : 2;
    }
    const RelayConfig& config = *options.config;
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        RelayServer relay(config);
        running_relay = &relay;
        if (stop_requested) relay.stop();
        log_line("listening on " + endpoint_text(config.listen_address, relay.port()));
        relay.run();
        running_relay = nullptr;
    } catch (const std::exception& error) {
        log_line(error.what());
        return 1;
    }
    return 0;
}
