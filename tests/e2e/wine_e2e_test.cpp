// varnel.exe, the Windows build, under Wine in tmux against the Linux varnel-agent: the console
// it draws on is Wine's console in the pane, its keys are the key events that console makes.
// The program and the Wine prefix come from the environment (VARNEL_WINDOWS_EXE, WINEPREFIX),
// set by scripts/test once the Windows build is made; without them the tests are skipped.
//
// The browser finds the agent through the agent's SLP answers on loopback, named by an SLP
// configuration of the test's own with the multicast fallback off, so nothing leaves loopback.
//
// Wine's console in tmux passes Alt-F1 to Alt-F6 as VK_F1 to VK_F6 with LEFT_ALT, and letters
// and Enter as key events; keypad keys arrive as plain characters, so the keypad hot keys are
// not tried here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"
#include "protocol/wire.h"
#include "support/loopback_server.h"
#include "support/recording_proxy.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "wine-secret";
constexpr auto BOUND = std::chrono::seconds(30);  // Wine starts slowly on a loaded machine
// Red on blue "RED", a space, box corner and line; the cursor left at row 3, column 6 (1-based).
constexpr const char* PATTERN =
    "printf '\\033[31;44mRED\\033[0m \\342\\224\\214\\342\\224\\200\\033[3;6HX'; exec cat";

// A server's front that greets as an agent offering TLS, waits for the client to take the offer,
// and then carries the bytes to and from another TLS server: there the handshake is whatever
// that server makes of it.
class TlsOfferFront {
public:
    explicit TlsOfferFront(std::uint16_t tls_port) : tls_port_(tls_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the TLS offer front cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsOfferFront() {
        ::shutdown(listener_, SHUT_RDWR);
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    static bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void serve() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const std::uint8_t offer[] = {0x12, 0x34, 0x56, 0x78, 'V', 'T', 'L', 'S', 1};
        std::vector<std::uint8_t> greeting = test::packet_bytes(protocol::AUTH_CHALLENGE, 0, offer);
        const std::vector<std::uint8_t> info = test::packet_bytes(protocol::SERVER_INFO, 0, test::text_bytes("old"));
        greeting.insert(greeting.end(), info.begin(), info.end());
        std::uint8_t taken[8];  // the header of the client's TLS_START, which has no payload
        const sockaddr_in target = loopback(tls_port_);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (send_all(client, greeting) && ::recv(client, taken, sizeof taken, MSG_WAITALL) == sizeof taken &&
            server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
            carry(client, server);
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    void carry(int client, int server) {
        std::array<char, 16384> buffer{};
        while (!stopping_) {
            pollfd watched[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(watched, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t count = ::recv(watched[i].fd, buffer.data(), buffer.size(), 0);
                if (count <= 0 || ::send(watched[1 - i].fd, buffer.data(), static_cast<std::size_t>(count),
                                         MSG_NOSIGNAL) != count) {
                    return;
                }
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class WineEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        const char* program = std::getenv("VARNEL_WINDOWS_EXE");
        if (program == nullptr || *program == '\0') GTEST_SKIP() << "VARNEL_WINDOWS_EXE is not set";
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        program_ = program;
        agent_.emplace(std::vector<std::string>{VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--slp",
                                                "127.0.0.1:0", "--name", "WineLab", "--screen",
                                                std::string("Pattern=") + PATTERN, "--screen",
                                                "Echo=printf ECHO-SCREEN; exec cat"},
                       std::vector<std::pair<std::string, std::string>>{{"VARNEL_PASSWORD", PASSWORD}});
        port_ = agent_->port(BOUND);
        ASSERT_TRUE(port_) << "varnel-agent did not start";
        const std::optional<int> slp_port = agent_->port(BOUND, "answering SLP requests on 127.0.0.1:");
        ASSERT_TRUE(slp_port) << "varnel-agent does not answer SLP requests";

        char folder_template[] = "varnel-wine-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(folder_template), nullptr);
        folder_ = std::filesystem::absolute(folder_template);
        std::ofstream(folder_ / "slp.conf") << "net.slp.DAAddresses = 127.0.0.1:" << *slp_port
                                            << "\nvarnel.slp.multicastFallback = false\n";
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // The configuration is named by its path on Wine's drive Z:, the whole Linux file system.
    PaneOptions wine_pane(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"wine", program_});
        return {.command = arguments,
                .environment = {{"WINEDEBUG", "-all"}, {"OpenSLPConfig", "Z:" + (folder_ / "slp.conf").string()}}};
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(*port_); }

    // What `varnel-agent --fingerprint` prints for the key in the folder.
    static std::string agent_fingerprint(const std::string& state_folder) {
        const std::string command = std::string("VARNEL_PASSWORD=x '") + VARNEL_AGENT_BINARY +
                                    "' --fingerprint --state-dir '" + state_folder + "' 2>/dev/null";
        std::string printed;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, pipe)) printed = line;
            ::pclose(pipe);
        }
        while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
        return printed;
    }

    // The lines of varnel.exe's known-servers files in the prefix (%APPDATA% is the prefix's
    // own: Wine sets it from the user's profile whatever the environment says).
    static std::set<std::string> remembered_keys() {
        std::set<std::string> lines;
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr) return lines;
        std::error_code failed;
        for (const auto& user : std::filesystem::directory_iterator(std::filesystem::path(prefix) / "drive_c" / "users", failed)) {
            std::ifstream file(user.path() / "AppData" / "Roaming" / "Varnel" / "known_servers");
            for (std::string line; std::getline(file, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.insert(line);
            }
        }
        return lines;
    }

    // The agent here speaks the original protocol: the user goes on in the clear, this once.
    static void choose_the_clear_once(TmuxSession& pane) {
        ASSERT_TRUE(pane.wait_for_text("Continue in the clear?", BOUND)) << pane.screen_dump();
        pane.send_text("o");
    }
    static bool title_has(TmuxSession& pane, const std::string& text) {
        return pane.wait_for([&] { return pane.pane_title().find(text) != std::string::npos; }, BOUND);
    }

    static void leave(TmuxSession& pane, std::chrono::seconds exit_bound = BOUND) {
        pane.send_keys({"M-F2"});
        ASSERT_TRUE(pane.wait_for_text("Exit Varnel?", BOUND)) << pane.screen_dump();
        pane.send_keys({"Enter"});  // Yes is chosen first
        ASSERT_TRUE(pane.wait_for_exit(exit_bound)) << pane.screen_dump();
        EXPECT_EQ(pane.program_exit()->status, 0);
    }

    std::string program_;
    std::optional<CompanionProcess> agent_;
    std::optional<int> port_;
    std::filesystem::path folder_;
};

TEST_F(WineEndToEnd, LogsInMirrorsTheScreenTakesKeysSwitchesScreensAndLeaves) {
    TmuxSession pane(wine_pane({server(), PASSWORD}));
    choose_the_clear_once(pane);

    // The mirrored screen: cells, colours, the box glyphs from code page 437, cursor and title.
    ASSERT_TRUE(pane.wait_for([&] { return pane.capture()[2].find('X') != std::string::npos; }, BOUND))
        << pane.screen_dump();
    const StyledScreen screen = pane.capture_styled();
    EXPECT_EQ(screen.text_at(0, 0, 6), "RED ┌─");
    EXPECT_EQ(screen.at(0, 0).foreground, RED);
    EXPECT_EQ(screen.at(0, 0).background, BLUE);
    EXPECT_TRUE(pane.wait_for([&] { return pane.query("#{cursor_x},#{cursor_y}") == "6,2"; }, BOUND))
        << pane.query("#{cursor_x},#{cursor_y}");
    EXPECT_TRUE(title_has(pane, "WineLab: Pattern")) << pane.pane_title();

    // Typed letters and Enter reach the screen's program (cat shows the line a second time).
    pane.send_text("typed");
    pane.send_keys({"Enter"});
    EXPECT_TRUE(pane.wait_for([&] {
        const auto rows = pane.capture();
        return rows[2].find("Xtyped") != std::string::npos && rows[3] == "typed";
    }, BOUND)) << pane.screen_dump();

    // Alt-F4 goes to the next screen, Alt-F1 opens the screen menu, which chooses the first.
    pane.send_keys({"M-F4"});
    EXPECT_TRUE(pane.wait_for_text("ECHO-SCREEN", BOUND)) << pane.screen_dump();
    EXPECT_TRUE(title_has(pane, "WineLab: Echo")) << pane.pane_title();
    pane.send_keys({"M-F1"});
    ASSERT_TRUE(pane.wait_for_text("Choose a screen", BOUND)) << pane.screen_dump();
    pane.send_keys({"Up", "Enter"});
    EXPECT_TRUE(title_has(pane, "WineLab: Pattern")) << pane.pane_title();
    EXPECT_TRUE(pane.wait_for_text("RED", BOUND)) << pane.screen_dump();

    leave(pane);
}

TEST_F(WineEndToEnd, TheBrowserFindsTheAgentThroughSlpOpensItAndComesBack) {
    TmuxSession pane(wine_pane({}));
    ASSERT_TRUE(pane.wait_for_text("Available servers", BOUND)) << pane.screen_dump();
    ASSERT_TRUE(pane.wait_for_text("WINELAB", BOUND)) << pane.screen_dump();

    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("Password:", BOUND)) << pane.screen_dump();
    pane.send_text(PASSWORD);
    pane.send_keys({"Enter"});
    choose_the_clear_once(pane);
    ASSERT_TRUE(pane.wait_for_text("RED", BOUND)) << pane.screen_dump();

    pane.send_keys({"M-F2"});
    ASSERT_TRUE(pane.wait_for_text("Exit Varnel?", BOUND)) << pane.screen_dump();
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("Available servers", BOUND)) << pane.screen_dump();
    ASSERT_TRUE(pane.wait_for_text("WINELAB", BOUND)) << pane.screen_dump();

    pane.send_keys({"Escape"});
    ASSERT_TRUE(pane.wait_for_text("Exit Varnel?", BOUND)) << pane.screen_dump();
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_exit(BOUND)) << pane.screen_dump();
    EXPECT_EQ(pane.program_exit()->status, 0);
}

TEST_F(WineEndToEnd, AHostAloneAsksForThePassword) {
    TmuxSession pane(wine_pane({server()}));
    ASSERT_TRUE(pane.wait_for_text("Password:", BOUND)) << pane.screen_dump();
    pane.send_text(PASSWORD);
    pane.send_keys({"Enter"});
    choose_the_clear_once(pane);
    ASSERT_TRUE(pane.wait_for_text("RED", BOUND)) << pane.screen_dump();
    EXPECT_EQ(pane.screen_dump().find(PASSWORD), std::string::npos) << "the password is never shown";
    leave(pane);
}

// Leaving must not wait for the server: this one holds its side of the connection open after the
// client has shut its own down, so only the client can wake its blocked receiver.
TEST_F(WineEndToEnd, LeavingEndsTheProgramAtOnceWhenTheServerKeepsItsSideOpen) {
    test::RecordingProxy server_holding_on(static_cast<std::uint16_t>(*port_),
                                           test::RecordingProxy::ClientEnd::held_open);
    TmuxSession pane(wine_pane({"127.0.0.1:" + std::to_string(server_holding_on.port()), PASSWORD}));
    choose_the_clear_once(pane);
    ASSERT_TRUE(pane.wait_for_text("RED", BOUND)) << pane.screen_dump();
    // Far more than Wine needs to end a process, far less than a wait for the server.
    leave(pane, std::chrono::seconds(10));
}

// The system's own TLS against the Linux agent's: the key is shown and trusted once, remembered in
// the user's application data, and nothing typed or shown crosses the path in the clear.
TEST_F(WineEndToEnd, LogsInOverTlsAndRemembersTheServersKey) {
    const std::string state = (folder_ / "agent").string();
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--state-dir", state, "--name", "WineLab",
                            "--screen", "Echo=printf ECHO-SCREEN; exec cat"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    const std::optional<int> agent_port = agent.port(BOUND);
    ASSERT_TRUE(agent_port) << agent.output();
    const std::string fingerprint = agent_fingerprint(state);
    ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
    test::RecordingProxy listener(static_cast<std::uint16_t>(*agent_port));
    const std::string endpoint = "127.0.0.1:" + std::to_string(listener.port());

    TmuxSession pane(wine_pane({endpoint, PASSWORD}));
    ASSERT_TRUE(pane.wait_for_text("Unknown server key", BOUND)) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text(fingerprint, BOUND)) << pane.screen_dump();
    pane.send_text("y");
    ASSERT_TRUE(pane.wait_for_text("ECHO-SCREEN", BOUND)) << pane.screen_dump();
    EXPECT_TRUE(agent.wait_for_output("TLS (TLS 1.", BOUND)) << agent.output();
    ASSERT_TRUE(title_has(pane, "WineLab: Echo")) << pane.pane_title();
    EXPECT_EQ(pane.pane_title().find("not private"), std::string::npos) << pane.pane_title();
    pane.send_text("typed-in-private");
    pane.send_keys({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("typed-in-private", BOUND)) << pane.screen_dump();

    const std::string captured = listener.captured();
    // The server's name came in the greeting before TLS; the screens' names come after it.
    for (const char* secret : {"typed-in-private", "ECHO-SCREEN", "Echo"}) {
        EXPECT_EQ(captured.find(secret), std::string::npos) << secret << " crossed the path in the clear";
    }
    EXPECT_EQ(remembered_keys().count(endpoint + " " + fingerprint + " 127.0.0.1"), 1u);
    leave(pane);
}

// With --tls-ca the chain must end at that CA and the certificate must name the host asked for;
// no key is asked about or remembered then.
TEST_F(WineEndToEnd, ACaFileDecidesTrustByItsChainAndTheHostName) {
    const std::filesystem::path keys = folder_ / "ca";
    std::filesystem::create_directories(keys);
    std::ofstream(keys / "server.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string made = "cd '" + keys.string() + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=Varnel-Test-CA" + quiet + " && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem "
        "-days 2 -subj /CN=Varnel-Test-CA" + quiet + " && " +
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost" + quiet + " && " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
        "-out server.pem" + quiet;
    ASSERT_EQ(std::system(made.c_str()), 0) << "openssl could not make the test CA";
    CompanionProcess agent({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--state-dir", (folder_ / "agent").string(),
                            "--tls-cert", (keys / "server.pem").string(), "--tls-key", (keys / "server.key").string(),
                            "--screen", "Echo=printf ECHO-SCREEN; exec cat"},
                           {{"VARNEL_PASSWORD", PASSWORD}});
    const std::optional<int> agent_port = agent.port(BOUND);
    ASSERT_TRUE(agent_port) << agent.output();

    struct Case {
        const char* ca;
        const char* host;
        const char* shown;  // on the screen once the connection is decided (a long reason is cut)
    };
    // Another CA of the same name must not pass for the real one.
    for (const Case& tried : {Case{"ca.pem", "localhost", "ECHO-SCREEN"},
                              Case{"ca.pem", "127.0.0.1", "certificate not trusted: hostname mismatch"},
                              Case{"other.pem", "localhost", "certificate not trusted: unable to get"}}) {
        SCOPED_TRACE(std::string(tried.ca) + " " + tried.host);
        TmuxSession pane(wine_pane({"--tls-ca", "Z:" + (keys / tried.ca).string(),
                                    std::string(tried.host) + ":" + std::to_string(*agent_port), PASSWORD}));
        EXPECT_TRUE(pane.wait_for_text(tried.shown, BOUND)) << pane.screen_dump();
        EXPECT_EQ(pane.screen_dump().find("Unknown server key"), std::string::npos) << pane.screen_dump();
    }
    EXPECT_EQ(agent.output().find("login accepted"), agent.output().rfind("login accepted"))
        << "one login only, by the trusted chain and name: " << agent.output();
}

// A server that offers TLS but settles on a version older than 1.2 is refused, whatever the
// system's provider was willing to agree to (Wine's offers 1.0 and 1.1 as well).
TEST_F(WineEndToEnd, AHandshakeOlderThanTls12IsRefused) {
    if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    const std::filesystem::path keys = folder_ / "old";
    std::filesystem::create_directories(keys);
    const std::string made = "cd '" + keys.string() +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout old.key -out old.pem -days 2 "
                             "-subj /CN=old >/dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << "openssl could not make a key";
    const std::uint16_t tls_port = test::closed_loopback_port();
    CompanionProcess old_server({"/bin/sh", "-c",
                                 "exec openssl s_server -accept 127.0.0.1:" + std::to_string(tls_port) +
                                     " -tls1_1 -www -cipher DEFAULT@SECLEVEL=0 -cert '" + (keys / "old.pem").string() +
                                     "' -key '" + (keys / "old.key").string() + "' 1>&2"},
                                {});
    ASSERT_TRUE(old_server.wait_for_output("ACCEPT", BOUND)) << old_server.output();
    TlsOfferFront front(tls_port);

    TmuxSession pane(wine_pane({"127.0.0.1:" + std::to_string(front.port()), PASSWORD}));
    EXPECT_TRUE(pane.wait_for_text("TLS handshake failed: the server's TLS is older than 1.2", BOUND))
        << pane.screen_dump() << old_server.output();
    EXPECT_EQ(pane.screen_dump().find("Unknown server key"), std::string::npos) << pane.screen_dump();
}

}  // namespace
}  // namespace varnel::e2e
