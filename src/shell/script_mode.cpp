// Script mode from the command line to the exit status: options, password, one connection, output.
#include "shell/script_mode.h"

#include <cstdio>
#include <regex>
#include <string>
#include <system_error>

#include "discovery/server_discovery.h"
#include "platform/code_page.h"
#include "platform/process.h"
#include "platform/standard_input.h"
#include "shell/script_control.h"
#include "shell/script_keys.h"
#include "shell/script_options.h"
#include "shell/script_password.h"
#include "shell/saved_servers.h"
#include "shell/script_session.h"
#include "shell/server_listing.h"
#include "platform/slp/slp_config.h"
#include "platform/slp/slp_user_agent.h"
#include "protocol/connection.h"
#include "protocol/wire.h"

namespace varnel::shell {
namespace {

int say(int status, const std::string& message) {
    std::fprintf(stderr, "varnel: %s\n", message.c_str());
    return status;
}

int usage(const std::string& message) {
    say(SCRIPT_USAGE, message);
    std::fputs(SCRIPT_USAGE_TEXT, stderr);
    return SCRIPT_USAGE;
}

// The glyphs the interactive console would show for the user's locale.
unsigned script_code_page() {
    const unsigned oem = platform::oem_code_page_from_environment();
    if (oem == 866) return 1251;
    if (oem == 852) return 1250;
    return oem;
}

void write_all(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// One line of standard input without its newline; none at the end.
std::optional<std::string> read_standard_input_line() {
    std::string line;
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && line.empty()) return std::nullopt;
    return line;
}

// The network for the length of a run.
struct NetworkStarted {
    NetworkStarted() : error(platform::start_network()) {}
    ~NetworkStarted() {
        if (error == 0) platform::stop_network();
    }
    NetworkStarted(const NetworkStarted&) = delete;
    NetworkStarted& operator=(const NetworkStarted&) = delete;
    const int error;
};

// Keys to codes and patterns compiled, before anything is sent; false with the reason in words.
bool compile_steps(const std::vector<ScriptStep>& steps, std::vector<ScriptRunStep>& compiled, std::string& error) {
    for (const ScriptStep& step : steps) {
        ScriptRunStep run;
        run.kind = step.kind;
        run.milliseconds = step.milliseconds;
        if (!step.words.empty()) run.text = step.words.front();
        if (step.kind == ScriptStepKind::send && !parse_script_key_words(step.words, run.keys, error)) return false;
        if (step.kind == ScriptStepKind::wait_for || step.kind == ScriptStepKind::wait_gone) {
            try {
                run.pattern.emplace(run.text, std::regex::ECMAScript);
            } catch (const std::regex_error& failure) {
                const char* option = step.kind == ScriptStepKind::wait_for ? "--wait-for" : "--wait-gone";
                error = std::string(option) + ": not a regular expression: " + failure.what();
                return false;
            }
        }
        compiled.push_back(std::move(run));
    }
    return true;
}

// A run of steps, or control mode's conversation: one session either way. In control mode every
// failure is also one JSON line on standard output, so that the program that drives it hears it.
int run_screen_command(const ScriptOptions& options, const SavedServers& saved) {
    const bool control = options.action == ScriptAction::control;
    auto fail = [control](int status, const std::string& message) {
        if (control) write_all(control_failure({status, message}) + "\n");
        return say(status, message);
    };
    ScriptRequest request;
    request.server_text = options.server;
    request.relay_text = options.relay_text;
    request.server_name = options.server;
    std::vector<std::string> password_command;
    // A saved server's settings, unless the command line says otherwise.
    const SavedServer* saved_server = find_saved_server(saved, options.server);
    if (const SavedServer* server = saved_server) {
        request.server_text = server->server_text();
        if (!options.relay_given) request.relay_text = server->relay;
        password_command = server->password_command;
        request.allow_plain = server->allow_plain.value_or(false);
        request.require_tls = server->require_tls;
    }
    request.spx_flag = options.spx_flag;
    request.timeout_ms = options.timeout_ms;
    request.connect_timeout_ms = options.connect_timeout_ms;
    request.tls_ca_file = options.tls_ca_file;
    request.accept_new_key = options.accept_new_key;
    request.allow_plain = request.allow_plain || options.allow_plain;
    request.require_tls = request.require_tls || options.require_tls;
    std::string error;
    if (!compile_steps(options.steps, request.steps, error)) return usage(error);
    const NetworkStarted network;
    if (network.error != 0) return fail(SCRIPT_CONNECTION_FAILED, "cannot start the network (" + std::to_string(network.error) + ")");
    // A mistyped name is said as such, before a password is looked for. Through a relay the
    // relay resolves the name.
    if (saved_server == nullptr && request.relay_text.empty()) {
        std::vector<platform::IpAddress> addresses;
        if (!protocol::resolve_address(protocol::split_endpoint(request.server_text).host, addresses)) {
            return fail(SCRIPT_CONNECTION_FAILED, "no saved server or host named '" + options.server + "'");
        }
    }
    platform::SecretText password;
    // The command that gives the password has the connect limit: it must not hold a script
    // longer than the server would be waited for.
    if (!script_password(options.password_file, password_command, protocol::DEFAULT_CONNECT_TIMEOUT_MS, password,
                         error)) {
        const bool no_source = options.password_file.empty() && password_command.empty();
        return fail(no_source ? SCRIPT_USAGE : SCRIPT_CONNECTION_FAILED, error);
    }
    request.password = password.view();

    const platform::CodePageGlyphs glyphs(script_code_page());
    std::optional<ScreenSnapshot> dumped;
    ScriptConversation conversation;
    bool answered = false;  // the conversation wrote the failure it ended with
    if (control) {
        request.on_dump = [&dumped](const ScreenSnapshot& snapshot) { dumped = snapshot; };
        // Unbuffered, so that what waiting on standard input sees is all there is to read.
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        conversation = [&](ScriptStepRunner& runner) {
            const ControlStreams streams{read_standard_input_line, [](const std::string& line) { write_all(line + "\n"); },
                                         platform::standard_input_waitable()};
            const ScriptOutcome outcome = run_control(runner, streams, options.timeout_ms, glyphs, dumped);
            answered = outcome.status != SCRIPT_DONE;
            return outcome;
        };
    } else {
        request.on_dump = [&](const ScreenSnapshot& snapshot) { write_all(format_screen(snapshot, options.format, glyphs)); };
    }
    const ScriptOutcome outcome = run_script_session(request, glyphs, conversation);
    if (outcome.status == SCRIPT_DONE) return SCRIPT_DONE;
    if (answered) return say(outcome.status, outcome.error);
    return fail(outcome.status, outcome.error);
}

// SLP's servers with the saved ones. A lookup that finds nothing is no failure: the list is
// what there is.
int run_list_command(const ScriptOptions& options, const SavedServers& saved) {
    const int network_error = platform::start_network();
    if (network_error != 0) return say(SCRIPT_CONNECTION_FAILED, "cannot start the network (" + std::to_string(network_error) + ")");
    const platform::SlpConfig config = platform::slp_load_config();
    std::vector<ListedServer> found;
    platform::slp_find_services(config, protocol::SLP_SERVICE_TYPE, nullptr, [&](const std::string& url) {
        if (auto server = found_server(url)) found.push_back(std::move(*server));
    });
    // Servers that do not answer Attribute Requests cost one short wait in all and stay unknown.
    std::vector<std::string> urls;
    for (const ListedServer& server : found) urls.push_back(server.url);
    const std::vector<std::optional<bool>> offers = discovery::ask_tls_offers(config, urls, nullptr);
    for (std::size_t index = 0; index < found.size(); ++index) found[index].tls = offers[index];
    const std::vector<ListedServer> servers = merge_servers(saved, found);
    platform::stop_network();
    write_all(options.json ? format_server_json(servers) : format_server_table(servers));
    return SCRIPT_DONE;
}

int run_script_steps(int argc, char** argv) {
    ScriptOptions options;
    std::string error;
    const bool parsed = parse_script_options(argc, argv, options, error);
    for (int index : options.extra_arguments) platform::hide_argument(argv[index]);
    if (!parsed) return usage(error);
    SavedServers saved;
    if (!load_saved_servers(saved_servers_path(), saved, error)) return say(SCRIPT_USAGE, error);
    if (options.action == ScriptAction::list) return run_list_command(options, saved);
    return run_screen_command(options, saved);
}

}  // namespace

int run_script_mode(int argc, char** argv) {
    try {
        return run_script_steps(argc, argv);
    } catch (const std::system_error& failure) {
        // The system refused a socket or a thread: as good as a connection that failed.
        return say(SCRIPT_CONNECTION_FAILED, failure.what());
    }
}

}  // namespace varnel::shell
