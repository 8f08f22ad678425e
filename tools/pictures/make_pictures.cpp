// Makes the README's pictures from real runs. Four varnel-agents listen on loopback and answer
// SLP there; varnel runs in a private tmux server with an SLP configuration that names them
// and keeps discovery off multicast, and records what it shows. Each run is stopped with SIGTERM
// once the pane shows the wanted screen, so its recording ends with that screen, which is then
// replayed through a terminal emulator, checked against the pane and drawn as SVG.
//
//   varnel_pictures FOLDER    writes FOLDER/browser.svg and FOLDER/session.svg
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"
#include "pictures/replay_picture.h"
#include "pictures/screen_svg.h"
#include "support/recording_replay.h"

namespace varnel::pictures {
namespace {

using e2e::CompanionProcess;
using e2e::TmuxSession;

constexpr auto BOUND = std::chrono::seconds(20);
constexpr int COLUMNS = 80;
constexpr int ROWS = 25;
// The servers of the list, as the agents are named, in the list's order; the second is opened.
const std::vector<std::string> SERVER_NAMES = {"Accounts", "Files", "Mail", "Print"};
constexpr std::size_t OPENED_SERVER = 1;
// What the sample screen draws last: once the pane shows it, the screen is whole.
constexpr const char* SAMPLE_SCREEN_END = "F10 Exit";

void require(bool condition, const std::string& what, TmuxSession* pane = nullptr) {
    if (condition) return;
    throw std::runtime_error(what + (pane ? "\n" + pane->screen_dump() : std::string()));
}

// The list shows server names in capitals.
std::string listed_name(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The command as one word for the shell that starts a screen's program.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A throwaway password for agents that live only as long as this program.
std::string fresh_password() {
    std::random_device random;
    std::string password;
    for (int i = 0; i < 16; ++i) password += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    return password;
}

class ScratchFolder {
public:
    ScratchFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "varnel-pictures-XXXXXX").string();
        require(::mkdtemp(name.data()) != nullptr, "cannot make a scratch folder");
        path_ = name;
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

class PictureRuns {
public:
    PictureRuns() : password_(fresh_password()) {
        std::string agents;
        for (const std::string& name : SERVER_NAMES) {
            // Only the opened server needs the sample screen; the others are seen in the list only.
            const std::string screen = name == SERVER_NAMES[OPENED_SERVER]
                                           ? "Console=exec sh " + shell_quoted(SAMPLE_SCREEN_SCRIPT)
                                           : "Console=exec cat";
            auto agent = std::make_unique<CompanionProcess>(
                std::vector<std::string>{VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--slp", "127.0.0.1:0",
                                         "--name", name, "--screen", screen},
                std::vector<std::pair<std::string, std::string>>{{"VARNEL_PASSWORD", password_}});
            require(agent->port(BOUND).has_value(), "varnel-agent did not start");
            auto slp_port = agent->port(BOUND, "answering SLP requests on 127.0.0.1:");
            require(slp_port.has_value(), "varnel-agent does not answer SLP requests");
            agents += (agents.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(*slp_port);
            agents_.push_back(std::move(agent));
        }
        std::ofstream(scratch_.file("slp.conf")) << "net.slp.DAAddresses = " << agents
                                                 << "\nvarnel.slp.multicastFallback = false\n";
    }

    // SIGTERM lets each agent end its screens' programs itself, where a kill would leave that to
    // the hang-up of their terminals.
    ~PictureRuns() {
        for (auto& agent : agents_) agent->stop_with(SIGTERM, BOUND);
    }
    PictureRuns(const PictureRuns&) = delete;
    PictureRuns& operator=(const PictureRuns&) = delete;

    // The list with every server found and the second one chosen.
    ScreenPicture browser() {
        const std::string cast = scratch_.file("browser.cast");
        TmuxSession pane(varnel_pane(cast));
        wait_for_list(pane);
        return stop_and_replay(pane, cast);
    }

    // The opened server's sample screen, mirrored.
    ScreenPicture session() {
        const std::string cast = scratch_.file("session.cast");
        TmuxSession pane(varnel_pane(cast));
        wait_for_list(pane);
        pane.send_keys({"Enter"});
        require(pane.wait_for_text("Password:", BOUND), "no password prompt", &pane);
        pane.send_text(password_);
        pane.send_keys({"Enter"});
        require(pane.wait_for_text(SAMPLE_SCREEN_END, BOUND), "the sample screen did not come", &pane);
        return stop_and_replay(pane, cast);
    }

private:
    e2e::PaneOptions varnel_pane(const std::string& cast) const {
        // A fixed locale: the code page, and with it every glyph, is the same on every machine.
        return {.command = {VARNEL_BINARY, "--record", cast},
                .environment = {{"OpenSLPConfig", scratch_.file("slp.conf")}, {"LC_ALL", "C.UTF-8"}},
                .unset_environment = {"LANG", "LANGUAGE", "LC_CTYPE"},
                .columns = COLUMNS,
                .rows = ROWS};
    }

    static void wait_for_list(TmuxSession& pane) {
        for (const std::string& name : SERVER_NAMES) {
            require(pane.wait_for_text(listed_name(name), BOUND), "the browser does not list " + name, &pane);
        }
        pane.send_keys({"Down"});
        require(pane.wait_for([&] { return opened_server_is_chosen(pane); }, BOUND),
                SERVER_NAMES[OPENED_SERVER] + " is not chosen", &pane);
    }

    // The list shows the chosen server's name on a light background.
    static bool opened_server_is_chosen(TmuxSession& pane) {
        const e2e::StyledScreen screen = pane.capture_styled();
        const std::string name = listed_name(SERVER_NAMES[OPENED_SERVER]);
        for (int row = 0; row < screen.rows(); ++row) {
            for (int column = 0; column < screen.columns(); ++column) {
                if (screen.text_at(column, row, static_cast<int>(name.size())) != name) continue;
                return screen.at(column, row).background == e2e::WHITE;
            }
        }
        return false;
    }

    // SIGTERM leaves a whole recording; its replay must be exactly what the pane showed.
    static ScreenPicture stop_and_replay(TmuxSession& pane, const std::string& cast) {
        const std::vector<std::string> seen = pane.capture();
        require(::kill(pane.program_pid(), SIGTERM) == 0, "cannot stop varnel");
        require(pane.wait_for_exit(BOUND), "varnel did not end on SIGTERM", &pane);
        auto recording = test::read_recording(cast);
        require(recording.has_value(), "the recording is not a whole asciicast file");
        test::ReplayTerminal replay(COLUMNS, ROWS);
        replay.play(*recording);
        for (int row = 0; row < ROWS; ++row) {
            require(replay.row_text(row) == seen[static_cast<std::size_t>(row)],
                    "row " + std::to_string(row) + " of the recording differs from the pane: \"" +
                        replay.row_text(row) + "\"", &pane);
        }
        return picture_of(replay, COLUMNS, ROWS);
    }

    ScratchFolder scratch_;
    std::string password_;
    std::vector<std::unique_ptr<CompanionProcess>> agents_;
};

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    require(file.good(), "cannot write " + path.string());
    std::printf("%s (%zu bytes)\n", path.string().c_str(), text.size());
}

}  // namespace
}  // namespace varnel::pictures

int main(int argc, char** argv) {
    using namespace varnel::pictures;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        if (!varnel::e2e::tmux_available()) throw std::runtime_error("tmux is not installed");
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        PictureRuns runs;
        write_file(folder / "browser.svg", screen_svg(runs.browser()));
        write_file(folder / "session.svg", screen_svg(runs.session()));
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "varnel_pictures: %s\n", failure.what());
        return 1;
    }
}
