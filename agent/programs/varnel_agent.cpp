// varnel-agent: serves programs' terminal screens to Varnel clients.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits.h>
#include <openssl/crypto.h>

#include "agent/common/agent_log.h"
#include "agent/common/tls_startup.h"
#include "agent/server/agent_options.h"
#include "agent/server/agent_server.h"
#include "agent/common/stop_signals.h"

namespace {

// Takes the agent from its command line to its end. main() reads the options and wipes the
// password from the environment, then either prints the fingerprint of an existing key or takes up
// the TLS identity, installs the stop handlers, and builds and runs the server. Exceptions thrown
// after the options are read are logged and give exit status 1.
std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

std::string user_shell() {
    const char* shell = std::getenv("SHELL");
    // An empty $SHELL counts as unset.
    return shell && *shell ? shell : "/bin/sh";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varnel::agent;
    set_log_program_name("varnel-agent");
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto options = parse_agent_options(arguments, std::getenv("VARNEL_PASSWORD"), host_name(), user_shell());
    // The screens' programs must not find the password in their environment.
    if (const char* password = std::getenv("VARNEL_PASSWORD")) {
        // unsetenv() only drops the entry and leaves the bytes in memory, so they are overwritten
        // first, with a call the optimiser will not remove. This has to follow
        // parse_agent_options(), which is handed the same text.
        OPENSSL_cleanse(const_cast<char*>(password), std::strlen(password));
        ::unsetenv("VARNEL_PASSWORD");
    }
    // Without a config there is nothing to serve, and report_options_stop() supplies the exit
    // status.
    if (!options.config) return report_options_stop(options);
    try {
        if (options.print_fingerprint) {
            // The key the installed service uses unless told otherwise; never a new one.
            AgentTlsSettings settings = options.tls;
            if (settings.state_folder.empty()) settings.state_folder = service_state_folder();
            std::cout << existing_key_fingerprint(settings) << "\n";
            return 0;
        }
        // The TLS fields must be filled in before the config is moved into the server below.
        options.config->tls = start_tls_identity(options.tls, options.config->server_name);
        options.config->require_tls = options.tls.mode == TlsMode::required;
        options.config->require_tls_off_loopback = options.tls.mode == TlsMode::remote_required;
        // Before the server: a signal while it starts the screens' programs still ends them.
        install_stop_signals();
        // Copied out because the config is moved away two lines on, while the log lines still need
        // the addresses.
        const auto address = options.config->listen_address;
        const auto slp = options.config->slp;
        AgentServer server(std::move(*options.config));
        StopOnSignal stop_on_signal(server);
        log_line("listening on " + endpoint_text(address, server.port()));
        if (slp) log_line("answering SLP requests on " + endpoint_text(slp->address, server.slp_port()));
        for (const std::string& name : server.slp_group_interfaces()) {
            log_line("answering the SLP multicast group on " + name);
        }
        // Returns once the server has stopped, for instance through the stop() that StopOnSignal
        // passes on from a signal.
        server.run();
        log_line("stopped");
    } catch (const std::exception& error) {
        log_line(error.what());
        return 1;
    }
    return 0;
}
