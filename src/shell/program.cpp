// Program entry: command line, terminal checks, console, network start, hand-over.
#include "shell/program.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "platform/user_files.h"
#include "shell/command_line.h"
#include "shell/console_surface.h"
#include "platform/error_slot.h"
#include "shell/hand_over.h"
#include "shell/saved_servers.h"
#include "shell/script_password.h"
#include "shell/script_mode.h"
#include "shell/script_options.h"

namespace varnel::shell {
using platform::set_error_format;
namespace {

// Restores the terminal however run_program is left.
struct ConsoleRestorer {
    ~ConsoleRestorer() {
        if (platform::has_console()) platform::console().restore();
    }
};

// The recording's title names the server, never the password.
std::string recording_title(const CommandLine& command_line) {
    const auto& positional = command_line.positional;
    return positional.empty() ? "Varnel" : "Varnel: " + positional[0];
}

// Opens the file before the terminal is taken, so that a path that cannot be written is said on
// standard error and nothing else happens. False when it cannot.
bool open_recording(const CommandLine& command_line,
                    std::shared_ptr<platform::ScreenRecording>& recording) {
    const std::string& path = settings().record_path;
    if (path.empty()) return true;
    std::string error;
    recording = platform::open_screen_recording(path, recording_title(command_line), error);
    if (recording) return true;
    std::fprintf(stderr, "varnel: cannot record to %s: %s\n", path.c_str(), error.c_str());
    return false;
}

// A recording that stopped early fails the run, said once the terminal is back: the file the
// user asked for does not hold the whole session. The console is restored first, so the last
// refresh has been recorded (or has failed) before the question.
int recording_outcome(const std::shared_ptr<platform::ScreenRecording>& recording) {
    if (!recording) return 0;
    platform::console().restore();
    const std::optional<std::string> failure = platform::screen_recording_failure(*recording);
    if (!failure) return 0;
    std::fprintf(stderr, "varnel: the recording to %s stopped early: %s\n",
                 settings().record_path.c_str(), failure->c_str());
    return 1;
}

// A new file in the saved server's record folder for each run, named by the server and the time.
std::string record_file_in(const std::string& folder, const std::string& name) {
    std::string error;
    if (!platform::make_private_folders(folder, error)) return {};
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    return platform::join_path(folder, name + "-" + stamp + ".cast");
}

// `varnel NAME` for a saved server: its address, relay and flags, unless the command line gave
// them; and its password command's answer when no password was typed. False with the reason
// said when the config cannot be read or the command fails.
bool apply_saved_server(const SavedServers& saved, CommandLine& command_line,
                        std::optional<platform::SecretText>& password) {
    if (command_line.positional.empty()) return true;
    std::string error;
    const SavedServer* server = find_saved_server(saved, command_line.positional[0]);
    if (!server) return true;
    Settings& current = settings();
    if (current.relay_text[0] == '\0' && server->relay.size() < RELAY_TEXT_SIZE) {
        server->relay.copy(current.relay_text, server->relay.size());
        current.relay_text[server->relay.size()] = '\0';
    }
    if (server->reconnect.value_or(false)) current.reconnect_flag = 1;
    if (server->sync.value_or(false)) current.sync_flag = 1;
    if (server->allow_plain.value_or(false)) current.allow_plain = true;
    if (server->require_tls) current.require_tls = true;
    if (current.screen_name.empty()) current.screen_name = server->screen;
    if (current.record_path.empty() && !server->record_folder.empty()) {
        current.record_path = record_file_in(server->record_folder, server->name);
    }
    command_line.positional[0] = server->server_text();
    if (command_line.password || server->password_command.empty()) return true;
    password.emplace();
    if (!password_from_command(server->password_command, current.connect_timeout_seconds * 1000, *password, error)) {
        std::fprintf(stderr, "varnel: %s\n", error.c_str());
        return false;
    }
    return true;
}

// "Ignored option --require-tls", the words in the console's printable range.
std::string ignored_words_text(const std::vector<std::string>& words) {
    std::string text = words.size() == 1 ? "Ignored option" : "Ignored options";
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += i == 0 ? " " : ", ";
        for (char c : words[i]) text += c >= ' ' && c < 0x7F ? c : '?';
    }
    return text;
}

int run_steps(int argc, char** argv) {
    CommandLine command_line = parse_command_line(argc, argv, settings());
    if (command_line.show_usage) print_usage();
    if (command_line.show_version) {
        std::printf("varnel %.*s\n", static_cast<int>(version_text().size()), version_text().data());
        return 0;
    }

    // Keep the password out of process listings from here on; command_line holds the copy.
    if (command_line.password_index >= 0) platform::hide_argument(argv[command_line.password_index]);

    std::optional<platform::SecretText> saved_password;
    SavedServers saved;
    std::string config_error;
    if (!load_saved_servers(saved_servers_path(), saved, config_error)) {
        std::fprintf(stderr, "varnel: %s\n", config_error.c_str());
        return 1;
    }
    if (!apply_saved_server(saved, command_line, saved_password)) return 1;

    if (!platform::standard_streams_are_terminals()) {
        std::fputs("varnel: standard input and output must be a terminal\n", stderr);
        return 1;
    }

    std::shared_ptr<platform::ScreenRecording> recording;
    if (!open_recording(command_line, recording)) return 1;
    platform::install_console(platform::make_system_console(recording));
    ConsoleRestorer restorer;
    prepare_console();

    int network_error = platform::start_network();
    if (network_error != 0) {
        set_error_format("Unable to initialize WinSock (%d)", network_error);
        show_error_box();
        return 1;
    }

    // Before anything is sent: a mistyped option must not pass for one that took effect.
    if (!command_line.ignored_words.empty()) {
        platform::set_error(ignored_words_text(command_line.ignored_words));
        show_error_box();
    }

    const auto& positional = command_line.positional;
    if (command_line.password || saved_password) {
        const platform::SecretText& password = command_line.password ? *command_line.password : *saved_password;
        hand_over_to_connection(positional[0], password.view());
    } else {
        hand_over_to_browser(positional.empty() ? nullptr : positional[0].c_str(), saved);
    }
    platform::stop_network();
    return recording_outcome(recording);
}

}  // namespace

int run_program(int argc, char** argv) {
    // Before the ordinary command line: script mode has options of its own and no terminal.
    if (is_script_command_line(argc, argv)) return run_script_mode(argc, argv);
    try {
        return run_steps(argc, argv);
    } catch (const std::system_error& failure) {
        // The system refused a descriptor or a thread outside any connection. The terminal is
        // restored by now: the console's restorer has been left on the way here.
        std::fprintf(stderr, "varnel: %s\n", failure.what());
        return 1;
    }
}

}  // namespace varnel::shell
