// An attacker on the path who cuts the TLS offer out of the greetings: varnel must decide about
// the clear before its login answer exists. Interactive runs ask (and the proxy sees no answer
// until Y), script runs refuse unless the clear is allowed or on record, and insisting on TLS
// refuses without a question. The proxy between client and agent (or relay) strips the offers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/process_runner.h"
#include "harness/scratch_directory.h"
#include "harness/tmux_session.h"
#include "support/json_value.h"
#include "support/recording_proxy.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "stripped-secret";
constexpr std::uint32_t AUTH_RESPONSE = 1;
constexpr const char* QUESTION = "does not offer a private session.";

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

class StrippedOffer : public testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_agent()); }

    // A fresh agent on a port of its own, with the key it made at first start: the agent counts
    // a challenge left unanswered against later logins from the same address, and each refusal
    // here leaves one.
    void start_agent() {
        agent_.reset();
        // TLS on, as agents are by default: only the proxy makes it look like a plain server.
        agent_.emplace(std::vector<std::string>{VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--state-dir",
                                                scratch_.file("agent"), "--screen", "Shell=PS1='ready> ' exec /bin/sh"},
                       std::vector<std::pair<std::string, std::string>>{{"VARNEL_PASSWORD", PASSWORD}});
        const auto port = agent_->port(DEFAULT_BOUND);
        ASSERT_TRUE(port);
        agent_port_ = *port;
    }

    std::unique_ptr<test::RecordingProxy> stripping_proxy(int target_port) {
        return std::make_unique<test::RecordingProxy>(static_cast<std::uint16_t>(target_port),
                                                      test::RecordingProxy::ClientEnd::follows,
                                                      test::RecordingProxy::Offers::stripped);
    }

    std::string config_folder() const { return scratch_.file("config"); }
    std::string known_servers_file() const { return config_folder() + "/varnel/known_servers"; }
    void write_config_file(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(config_folder() + "/varnel");
        std::ofstream(config_folder() + "/varnel/" + name) << text;
        std::filesystem::permissions(config_folder() + "/varnel/" + name,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string read_known_servers() const {
        std::ifstream file(known_servers_file());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TmuxSession client(std::vector<std::string> arguments, int rows = 25) {
        std::vector<std::string> command{VARNEL_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return TmuxSession({.command = command, .environment = {{"XDG_CONFIG_HOME", config_folder()}}, .rows = rows});
    }

    ProcessResult script(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VARNEL_BINARY);
        return run_process({.argv = arguments,
                            .set_environment = {{"VARNEL_PASSWORD", PASSWORD}, {"XDG_CONFIG_HOME", config_folder()}},
                            .unset_environment = {"LC_ALL", "LC_CTYPE", "LANG"}});
    }

    // The agent judged no answer: none reached it.
    void expect_no_verdict() {
        const std::string log = agent_->output();
        EXPECT_EQ(log.find("login refused"), std::string::npos) << log;
        EXPECT_EQ(log.find("login accepted"), std::string::npos) << log;
    }

    ScratchDirectory scratch_;
    std::optional<CompanionProcess> agent_;
    int agent_port_ = 0;
};

TEST_F(StrippedOffer, TheFirstContactAsksBeforeAnyAnswerAndYesIsRemembered) {
    auto proxy = stripping_proxy(agent_port_);
    const std::string server = endpoint(proxy->port());
    {
        TmuxSession pane = client({server, PASSWORD});
        ASSERT_TRUE(pane.wait_for_text(server + " " + QUESTION)) << pane.screen_dump();
        EXPECT_TRUE(pane.wait_for_text("Anyone on the network can read this session and try your password."));
        EXPECT_TRUE(pane.wait_for_text("Continue in the clear? Y: yes, remember / O: once / N or Esc: no"));
        EXPECT_FALSE(proxy->client_sent(AUTH_RESPONSE)) << "the answer went out before the question";
        expect_no_verdict();
        pane.send_text("y");
        ASSERT_TRUE(pane.wait_for_text("ready>")) << pane.screen_dump();
        EXPECT_TRUE(proxy->client_sent(AUTH_RESPONSE));
        EXPECT_TRUE(pane.wait_for([&] { return pane.pane_title().ends_with(" - not private"); })) << pane.pane_title();
        // The question said it: no notice follows.
        EXPECT_EQ(pane.screen_dump().find("is not private"), std::string::npos) << pane.screen_dump();
    }
    EXPECT_EQ(read_known_servers(), server + " plain 127.0.0.1\n");

    // Remembered: no question. Where a row below the screen shows the status line, it says so.
    {
        TmuxSession pane = client({server, PASSWORD}, 26);
        ASSERT_TRUE(pane.wait_for_text("ready>")) << pane.screen_dump();
        EXPECT_TRUE(pane.wait_for_text("- not private")) << pane.screen_dump();
        EXPECT_EQ(pane.screen_dump().find(QUESTION), std::string::npos);
    }
    // On 25 rows the status line has no room: a notice says it once, before the session.
    TmuxSession pane = client({server, PASSWORD});
    ASSERT_TRUE(pane.wait_for_text("is not private")) << pane.screen_dump();
    EXPECT_EQ(pane.screen_dump().find(QUESTION), std::string::npos);
    pane.send_keys({"Enter"});
    EXPECT_TRUE(pane.wait_for_text("ready>")) << pane.screen_dump();
}

TEST_F(StrippedOffer, EscapeAtTheQuestionSendsNothing) {
    auto proxy = stripping_proxy(agent_port_);
    TmuxSession pane = client({endpoint(proxy->port()), PASSWORD});
    ASSERT_TRUE(pane.wait_for_text(QUESTION)) << pane.screen_dump();
    pane.send_keys({"Escape"});
    EXPECT_TRUE(pane.wait_for_text("Server does not offer a private session: connection refused")) << pane.screen_dump();
    EXPECT_TRUE(agent_->wait_for_output("disconnect", DEFAULT_BOUND)) << agent_->output();
    EXPECT_FALSE(proxy->client_sent(AUTH_RESPONSE));
    expect_no_verdict();
    EXPECT_FALSE(std::filesystem::exists(known_servers_file()));
}

// Insisting on TLS refuses the stripped server at once; a mistyped option is named first.
TEST_F(StrippedOffer, InsistingOnTlsRefusesWithoutAQuestion) {
    auto proxy = stripping_proxy(agent_port_);
    write_config_file("ca.pem", "not read: the server never gets as far as a handshake\n");
    const std::vector<std::vector<std::string>> insisting = {
        {"--tls", "require"}, {"--tls=require"}, {"--tls-ca", config_folder() + "/varnel/ca.pem"}};
    for (const auto& options : insisting) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {endpoint(proxy->port()), PASSWORD});
        TmuxSession pane = client(arguments);
        EXPECT_TRUE(pane.wait_for_text("TLS is required; the server offers none: connection refused"))
            << pane.screen_dump();
        EXPECT_EQ(pane.screen_dump().find(QUESTION), std::string::npos);
    }
    EXPECT_FALSE(proxy->client_sent(AUTH_RESPONSE));
    expect_no_verdict();

    ASSERT_NO_FATAL_FAILURE(start_agent());
    proxy = stripping_proxy(agent_port_);
    TmuxSession typo = client({"--require-tls", endpoint(proxy->port()), PASSWORD});
    EXPECT_TRUE(typo.wait_for_text("Ignored option --require-tls")) << typo.screen_dump();
    EXPECT_EQ(proxy->connections(), 0) << "connected before the user read the word";
    typo.send_keys({"Enter"});
    EXPECT_TRUE(typo.wait_for_text(QUESTION)) << typo.screen_dump();
}

struct ScriptCase {
    const char* name;
    std::vector<std::string> options;
    std::string config;         // the saved servers; SERVER stands for the proxy's endpoint
    std::string known_servers;  // SERVER as well
    int status;
    std::string said;           // on standard error
};

// Script mode asks nobody: the clear needs --allow-plain, AllowPlain yes or a plain line, and
// insisting on TLS refuses it whatever else is given.
TEST_F(StrippedOffer, ScriptModeRefusesTheClearUnlessItIsAllowed) {
    const std::vector<ScriptCase> cases = {
        {"never seen", {}, "", "", 2, "does not offer a private session"},
        {"--accept-new-key trusts keys, not the clear", {"--accept-new-key"}, "", "", 2, "give --allow-plain"},
        {"--allow-plain", {"--allow-plain"}, "", "", 0, ""},
        {"a plain line on record", {}, "", "SERVER plain 127.0.0.1\n", 0, ""},
        {"a plain line for another address", {}, "", "SERVER plain 127.0.0.9\n", 2, "does not offer"},
        {"AllowPlain yes", {}, "Host saved\n  HostName SERVER\n  AllowPlain yes\n", "", 0, ""},
        {"--tls require over --allow-plain", {"--tls", "require", "--allow-plain"}, "", "", 2, "TLS is required"},
        {"TLS require over a plain line", {}, "Host saved\n  HostName SERVER\n  TLS require\n",
         "SERVER plain 127.0.0.1\n", 2, "TLS is required"},
        {"--tls-ca", {"--tls-ca", "/dev/null", "--allow-plain"}, "", "", 2, "TLS is required"},
        {"--tls=maybe", {"--tls=maybe"}, "", "", 1, "--tls takes require"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_agent());
        auto proxy = stripping_proxy(agent_port_);
        const std::string server = endpoint(proxy->port());
        const auto with_server = [&server](std::string text) {
            for (std::size_t at; (at = text.find("SERVER")) != std::string::npos;) text.replace(at, 6, server);
            return text;
        };
        std::filesystem::remove_all(config_folder());
        if (!c.config.empty()) write_config_file("config", with_server(c.config));
        if (!c.known_servers.empty()) write_config_file("known_servers", with_server(c.known_servers));
        std::vector<std::string> arguments{"--dump", "--format", "json"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(c.config.empty() ? server : "saved");
        const ProcessResult result = script(arguments);
        EXPECT_EQ(result.exit_status, c.status) << result.standard_error;
        EXPECT_NE(result.standard_error.find(c.said), std::string::npos) << result.standard_error;
        EXPECT_EQ(proxy->client_sent(AUTH_RESPONSE), c.status == 0);
        if (c.status != 0) continue;
        const auto parsed = test::parse_json(result.standard_output);
        ASSERT_TRUE(parsed && parsed->is_object()) << result.standard_output;
        EXPECT_EQ(parsed->object().at("private").value, test::JsonValue{false}.value);
    }
}

// A key on record for the address under another name, and a relay met for the first time: the
// offers are cut all the same, and the answer stays home.
TEST_F(StrippedOffer, NeitherAnotherNameNorARelayOpensTheClear) {
    {
        auto proxy = stripping_proxy(agent_port_);
        write_config_file("known_servers",
                          endpoint(proxy->port()) + " SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM 127.0.0.1\n");
        const ProcessResult result = script({"--dump", "--accept-new-key", "localhost:" + std::to_string(proxy->port())});
        EXPECT_EQ(result.exit_status, 2) << result.standard_error;
        EXPECT_FALSE(proxy->client_sent(AUTH_RESPONSE));
    }
    std::filesystem::remove_all(config_folder());
    ASSERT_NO_FATAL_FAILURE(start_agent());
    CompanionProcess relay({VARNEL_RELAY_BINARY, "--listen", "127.0.0.1:0", "--allow", endpoint(agent_port_), "--tls",
                            "on", "--state-dir", scratch_.file("relay")},
                           {});
    const auto relay_port = relay.port(DEFAULT_BOUND);
    ASSERT_TRUE(relay_port);
    auto proxy = stripping_proxy(*relay_port);
    const ProcessResult result =
        script({"--dump", "--accept-new-key", "-p", endpoint(proxy->port()), endpoint(agent_port_)});
    EXPECT_EQ(result.exit_status, 2) << result.standard_error;
    EXPECT_NE(result.standard_error.find(endpoint(agent_port_) + " does not offer a private session"), std::string::npos)
        << result.standard_error;
    EXPECT_FALSE(proxy->client_sent(AUTH_RESPONSE));
    expect_no_verdict();
}

// Without the attacker the same agent is private, and the JSON says so.
TEST_F(StrippedOffer, APrivateSessionSaysSoInTheJson) {
    const ProcessResult result = script({"--dump", "--format", "json", "--accept-new-key", endpoint(agent_port_)});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    const auto parsed = test::parse_json(result.standard_output);
    ASSERT_TRUE(parsed && parsed->is_object()) << result.standard_output;
    EXPECT_EQ(parsed->object().at("private").value, test::JsonValue{true}.value);
}

}  // namespace
}  // namespace varnel::e2e
