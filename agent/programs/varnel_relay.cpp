// varnel-relay: forwards Varnel clients to the servers they name, within an allow list.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_options.h"
#include "agent/relay_server.h"

namespace {

varnel::agent::RelayServer* volatile running_relay = nullptr;
volatile sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
    if (running_relay) running_relay->stop();
}

const char* const USAGE =
    "usage: varnel-relay [--listen ADDR:PORT] [--allow HOST:PORT]...\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:2035)\n"
    "  --allow HOST:PORT   a permitted target; either part may be *\n"
    "                      (default: any host, port 2034)\n"
    "  --version           print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace varnel::agent;
    set_log_program_name("varnel-relay");
    RelayConfig config;
    std::vector<RelayTarget> allowed;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            std::cerr << USAGE;
            return 0;
        }
        if (option == "--version") {
            std::cout << "varnel-relay " VARNEL_VERSION "\n";
            return 0;
        }
        if ((option != "--listen" && option != "--allow") || i + 1 >= arguments.size()) {
            std::cerr << "unknown or incomplete argument: " << option << "\n" << USAGE;
            return 2;
        }
        const std::string& value = arguments[++i];
        if (option == "--listen") {
            if (!parse_listen_address(value, DEFAULT_RELAY_PORT, config.listen_address, config.listen_port)) {
                std::cerr << "not an address and port: " << value << "\n";
                return 2;
            }
        } else {
            RelayTarget target;
            if (!parse_relay_target(value, target)) {
                std::cerr << "a target is HOST:PORT: " << value << "\n";
                return 2;
            }
            allowed.push_back(target);
        }
    }
    if (!allowed.empty()) config.allowed = allowed;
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
