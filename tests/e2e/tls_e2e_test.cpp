// Private sessions end to end: varnel and varnel-agent (and varnel-relay) in tmux, with a
// recording forwarder on the path that no test trusts. What it captured must hold no key typed
// and no text of the screen; a stand-in server must get nothing that answers it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/scratch_directory.h"
#include "harness/tmux_session.h"
#include "support/recording_proxy.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "tls-e2e-secret";
// Typed at the shell; only its echo, computed by the shell, shows the marker whole.
constexpr const char* TYPED = "echo Confidential-$((6*7))";
constexpr const char* SHOWN = "Confidential-42";


class Agent : public CompanionProcess {
public:
    Agent(const std::string& state_folder, std::vector<std::string> extra = {})
        : CompanionProcess(arguments(state_folder, std::move(extra)), {{"VARNEL_PASSWORD", PASSWORD}}) {}
    std::optional<int> port() { return CompanionProcess::port(DEFAULT_BOUND); }

private:
    static std::vector<std::string> arguments(const std::string& state_folder, std::vector<std::string> extra) {
        std::vector<std::string> argv{VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--state-dir", state_folder,
                                      "--screen", "Shell=PS1='ready> ' exec /bin/sh"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
};

// What `varnel-agent --fingerprint` (or the relay's) prints for the key in the folder.
std::string fingerprint_of(const std::string& state_folder, const char* program = VARNEL_AGENT_BINARY) {
    const std::string command = std::string("VARNEL_PASSWORD=x '") + program + "' --fingerprint --state-dir '" +
                                state_folder + "' 2>/dev/null";
    std::string printed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, pipe)) printed = line;
        ::pclose(pipe);
    }
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    return printed;
}

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// The agent judged no answer to a challenge: none was sent to it.
void expect_no_verdict(CompanionProcess& agent) {
    const std::string log = agent.output();
    EXPECT_EQ(log.find("login refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("login accepted"), std::string::npos) << log;
}

// What an administrator reads is the key the running agent serves: its log line and
// --fingerprint with the same --state-dir agree, and with no key there nothing is made.
TEST(AgentFingerprint, TheLogLineAndFingerprintAgreeAndNoKeyIsMade) {
    ScratchDirectory scratch;
    EXPECT_EQ(fingerprint_of(scratch.file("agent")), "") << "a fingerprint without a key";
    EXPECT_FALSE(std::filesystem::exists(scratch.file("agent"))) << "--fingerprint made a key";
    Agent agent(scratch.file("agent"));
    ASSERT_TRUE(agent.port());
    const std::string fingerprint = fingerprint_of(scratch.file("agent"));
    ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
    EXPECT_TRUE(agent.wait_for_output("TLS key " + fingerprint + "\n", DEFAULT_BOUND)) << agent.output();
}

class TlsEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    }

    TmuxSession client(std::vector<std::string> arguments) {
        std::vector<std::string> command{VARNEL_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return TmuxSession({.command = command, .environment = {{"XDG_CONFIG_HOME", scratch_.file("config")}}});
    }
    std::string known_servers_file() const { return scratch_.file("config") + "/varnel/known_servers"; }
    void remember(const std::string& endpoint_text, const std::string& fingerprint) {
        std::filesystem::create_directories(scratch_.file("config") + "/varnel");
        std::ofstream(known_servers_file()) << endpoint_text << " " << fingerprint << "\n";
    }

    // Trusts the key the pop-up shows, which must be the agent's, then types at the shell.
    void trust_and_type(TmuxSession& pane, const std::string& agent_fingerprint) {
        trust(pane, agent_fingerprint);
        type_at_the_shell(pane);
    }
    void trust(TmuxSession& pane, const std::string& fingerprint) {
        ASSERT_TRUE(pane.wait_for_text(fingerprint)) << pane.screen_dump();
        EXPECT_TRUE(pane.wait_for_text("key not seen before")) << pane.screen_dump();
        pane.send_text("y");
    }
    void type_at_the_shell(TmuxSession& pane) {
        ASSERT_TRUE(pane.wait_for_text("ready>")) << pane.screen_dump();
        pane.send_text(TYPED);
        pane.send_keys({"Enter"});
        ASSERT_TRUE(pane.wait_for_text(SHOWN)) << pane.screen_dump();
    }

    ScratchDirectory scratch_;  // the agent's keys and the client's known servers
};

TEST_F(TlsEndToEnd, AListenerOnThePathReadsNoKeyAndNoScreen) {
    Agent agent(scratch_.file("agent"));
    const auto port = agent.port();
    ASSERT_TRUE(port);
    const std::string fingerprint = fingerprint_of(scratch_.file("agent"));
    ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;
    test::RecordingProxy listener(static_cast<std::uint16_t>(*port));
    TmuxSession pane = client({endpoint(listener.port()), PASSWORD});
    trust_and_type(pane, fingerprint);

    const std::string captured = listener.captured();
    EXPECT_GT(captured.size(), 1000u);
    for (const char* secret : {SHOWN, "Confidential", "echo", "Shell"}) {
        EXPECT_EQ(captured.find(secret), std::string::npos) << secret << " crossed the wire in the clear";
    }
    std::ifstream remembered(known_servers_file());
    std::string line;
    std::getline(remembered, line);
    EXPECT_EQ(line, endpoint(listener.port()) + " " + fingerprint);
    EXPECT_EQ(std::filesystem::status(known_servers_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(TlsEndToEnd, ThroughTheRelayTheSessionStaysPrivate) {
    Agent agent(scratch_.file("agent"));
    const auto agent_port = agent.port();
    ASSERT_TRUE(agent_port);
    CompanionProcess relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", endpoint(*agent_port)}, {});
    const auto relay_port = relay.port(DEFAULT_BOUND);
    ASSERT_TRUE(relay_port);
    test::RecordingProxy listener(static_cast<std::uint16_t>(*relay_port));
    TmuxSession pane = client({"-p", endpoint(listener.port()), endpoint(*agent_port), PASSWORD});
    trust_and_type(pane, fingerprint_of(scratch_.file("agent")));
    // The relay is told where to connect, as before; after that it carries ciphertext only.
    EXPECT_TRUE(listener.captured_contains("127.0.0.1"));
    EXPECT_FALSE(listener.captured_contains(SHOWN));
    EXPECT_FALSE(listener.captured_contains("Confidential"));
}

TEST_F(TlsEndToEnd, AStandInWithAnotherKeyGetsNoAnswer) {
    Agent genuine(scratch_.file("genuine"));
    ASSERT_TRUE(genuine.port());
    Agent stand_in(scratch_.file("stand-in"));
    const auto port = stand_in.port();
    ASSERT_TRUE(port);
    remember(endpoint(*port), fingerprint_of(scratch_.file("genuine")));

    TmuxSession pane = client({endpoint(*port), PASSWORD});
    ASSERT_TRUE(pane.wait_for_text("has CHANGED")) << pane.screen_dump();
    EXPECT_TRUE(pane.wait_for_text("remove line 1 of")) << pane.screen_dump();
    pane.send_keys({"Enter"});
    EXPECT_TRUE(pane.wait_for_text("Server key changed: connection refused")) << pane.screen_dump();
    // The stand-in never saw an answer to its challenge, right or wrong.
    EXPECT_TRUE(stand_in.wait_for_output("disconnect", DEFAULT_BOUND)) << stand_in.output();
    expect_no_verdict(stand_in);
}

TEST_F(TlsEndToEnd, ARememberedServerThatStopsOfferingTlsIsRefused) {
    Agent plain(scratch_.file("agent"), {"--tls", "off"});
    const auto port = plain.port();
    ASSERT_TRUE(port);
    remember(endpoint(*port), "SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM");
    TmuxSession pane = client({endpoint(*port), PASSWORD});
    EXPECT_TRUE(pane.wait_for_text("Server no longer offers TLS: connection refused")) << pane.screen_dump();
    EXPECT_TRUE(plain.wait_for_output("disconnect", DEFAULT_BOUND)) << plain.output();
    expect_no_verdict(plain);
}

TEST_F(TlsEndToEnd, AReconnectThatMeetsAnotherKeySendsItNothing) {
    auto genuine = std::make_unique<Agent>(scratch_.file("genuine"));
    const auto port = genuine->port();
    ASSERT_TRUE(port);
    TmuxSession pane = client({"--reconnect", endpoint(*port), PASSWORD});
    trust_and_type(pane, fingerprint_of(scratch_.file("genuine")));

    // The agent goes; a stand-in with a key of its own takes its port.
    genuine.reset();
    Agent stand_in(scratch_.file("stand-in"), {"--listen", endpoint(*port)});
    ASSERT_TRUE(stand_in.port());
    ASSERT_TRUE(stand_in.wait_for_output("connection from", std::chrono::seconds(20))) << pane.screen_dump();
    EXPECT_TRUE(stand_in.wait_for_output("disconnect", DEFAULT_BOUND)) << stand_in.output();
    expect_no_verdict(stand_in);
    // The old screen stays, and the link is still down.
    EXPECT_TRUE(pane.wait_for_text(SHOWN)) << pane.screen_dump();
}

// A relay that is a TLS end for its clients, and what is behind it.
class RelayTlsEndToEnd : public TlsEndToEnd {
protected:
    std::unique_ptr<CompanionProcess> start_relay(int agent_port, const std::string& mode = "on") {
        auto relay = std::make_unique<CompanionProcess>(
            std::vector<std::string>{VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", endpoint(agent_port),
                                     "--tls", mode, "--state-dir", scratch_.file("relay")},
            std::vector<std::pair<std::string, std::string>>{});
        return relay;
    }
    std::string relay_fingerprint() { return fingerprint_of(scratch_.file("relay"), VARNEL_RELAY_BINARY); }

    // An agent with `agent_options`, and the relay in front of it, in `relay_mode`.
    void start_relayed_agent(std::vector<std::string> agent_options, const std::string& relay_mode) {
        agent_ = std::make_unique<Agent>(scratch_.file("agent"), std::move(agent_options));
        const auto agent_port = agent_->port();
        ASSERT_TRUE(agent_port);
        agent_port_ = *agent_port;
        relay_ = start_relay(agent_port_, relay_mode);
        const auto relay_port = relay_->port(DEFAULT_BOUND);
        ASSERT_TRUE(relay_port);
        relay_port_ = *relay_port;
    }

    std::unique_ptr<Agent> agent_;
    std::unique_ptr<CompanionProcess> relay_;
    int agent_port_ = 0;
    int relay_port_ = 0;
};

// In front of a server in the clear, the relay hides the target's name and the session from
// the network between client and relay; the title says how far the session is private.
TEST_F(RelayTlsEndToEnd, InFrontOfAPlainServerTheHopToTheRelayIsPrivate) {
    ASSERT_NO_FATAL_FAILURE(start_relayed_agent({"--tls", "off"}, "on"));
    test::RecordingProxy listener(static_cast<std::uint16_t>(relay_port_));
    TmuxSession pane = client({"-p", endpoint(listener.port()), endpoint(agent_port_), PASSWORD});
    ASSERT_TRUE(pane.wait_for_text("The relay " + endpoint(listener.port()) + " shows a key")) << pane.screen_dump();
    trust_and_type(pane, relay_fingerprint());
    EXPECT_TRUE(pane.wait_for([&] { return pane.pane_title().ends_with(" - private to the relay"); }))
        << pane.pane_title();

    const std::string captured = listener.captured();
    for (const char* secret : {SHOWN, "Confidential", "127.0.0.1", "Shell"}) {
        EXPECT_EQ(captured.find(secret), std::string::npos) << secret << " crossed the wire in the clear";
    }
    std::ifstream remembered(known_servers_file());
    std::string line;
    std::getline(remembered, line);
    EXPECT_EQ(line, endpoint(listener.port()) + " " + relay_fingerprint());
}

// A server that offers TLS behind a relay that does too: the server's TLS runs inside the
// relay's, and each key is judged under its own name.
TEST_F(RelayTlsEndToEnd, AServerWithTlsBehindIsPrivateInsideTheRelaysTls) {
    ASSERT_NO_FATAL_FAILURE(start_relayed_agent({}, "required"));
    remember(endpoint(relay_port_), relay_fingerprint());
    TmuxSession pane = client({"-p", endpoint(relay_port_), endpoint(agent_port_), PASSWORD});
    ASSERT_TRUE(pane.wait_for_text("The server " + endpoint(agent_port_) + " shows a key")) << pane.screen_dump();
    trust_and_type(pane, fingerprint_of(scratch_.file("agent")));
    // Private end to end: the title has no word on privacy.
    EXPECT_TRUE(pane.wait_for([&] { return pane.pane_title().ends_with("(Active)"); })) << pane.pane_title();
    EXPECT_TRUE(relay_->wait_for_output("inside TLS", DEFAULT_BOUND)) << relay_->output();
}

TEST_F(RelayTlsEndToEnd, ARememberedRelayThatStopsOfferingTlsIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_relayed_agent({"--tls", "off"}, "off"));
    remember(endpoint(relay_port_), "SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM");
    TmuxSession pane = client({"-p", endpoint(relay_port_), endpoint(agent_port_), PASSWORD});
    EXPECT_TRUE(pane.wait_for_text("Relay no longer offers TLS: connection refused")) << pane.screen_dump();
    // The target was never named to the relay: it connected nowhere.
    EXPECT_FALSE(agent_->wait_for_output("connection from", std::chrono::milliseconds(300))) << agent_->output();
}

// A relay of this family says why it would not connect, and the user reads it.
TEST_F(RelayTlsEndToEnd, TheRelaysReasonForARefusalIsShown) {
    ASSERT_NO_FATAL_FAILURE(start_relayed_agent({"--tls", "off"}, "on"));
    remember(endpoint(relay_port_), relay_fingerprint());
    TmuxSession pane = client({"-p", endpoint(relay_port_), "127.0.0.1:9", PASSWORD});
    EXPECT_TRUE(pane.wait_for_text("Proxy could not connect to 127.0.0.1:9: target not allowed"))
        << pane.screen_dump();
}

}  // namespace
}  // namespace varnel::e2e
