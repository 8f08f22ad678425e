// Script mode as a conversation with a shell on varnel-agent: steps in order in one login, and
// waits that see only what changed after the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/process_runner.h"
#include "harness/scratch_directory.h"
#include "harness/tmux_session.h"
#include "support/json_value.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "steps-secret";
// A shell whose prompt is a lone "$" once trailing blanks are cut.
constexpr const char* SHELL = "Shell=PS1='$ ' exec sh";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::size_t count_of(const std::vector<std::string>& rows, const std::string& row) {
    return static_cast<std::size_t>(std::ranges::count(rows, row));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class ScriptSteps : public testing::Test {
protected:
    void SetUp() override {
        agent_.emplace(std::vector<std::string>{VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0",
                                                "--screen", SHELL},
                       std::vector<std::pair<std::string, std::string>>{{"VARNEL_PASSWORD", PASSWORD}});
        port_ = agent_->port(DEFAULT_BOUND);
        ASSERT_TRUE(port_);
    }

    ProcessResult varnel(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {VARNEL_BINARY, "--allow-plain"});
        return run_process({.argv = arguments,
                            .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                {"XDG_CONFIG_HOME", scratch_.file("config")}},
                            .unset_environment = {"LC_ALL", "LC_CTYPE", "LANG"},
                            .bound = std::chrono::seconds(20)});
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(*port_); }

    ScratchDirectory scratch_;
    std::optional<CompanionProcess> agent_;
    std::optional<int> port_;
};

// Prompt, command, its output, the screen as JSON: one run, one login. The keys are written as
// tmux's send-keys takes them, with the server last; the blanks inside a word are typed as they
// stand (the backslashes make the quotes the shell's).
TEST_F(ScriptSteps, AConversationRunsInOrderInOneLogin) {
    const ProcessResult result = varnel({"--wait-for", "^\\$$", "--format", "json", "--dump", "--send",
                                         "echo $((6*7))", "Enter", "--wait-for", "^42$", "--dump", "--send",
                                         "echo \\'a   b\\'", "Enter", server()});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    // Two dumps, each a JSON object, the second with the answer.
    const auto split = result.standard_output.find("}\n{");
    ASSERT_NE(split, std::string::npos) << result.standard_output;
    const auto first = test::parse_json(result.standard_output.substr(0, split + 2));
    const auto second = test::parse_json(result.standard_output.substr(split + 2));
    ASSERT_TRUE(first && second) << result.standard_output;
    auto rows_of = [](const test::JsonValue& dump) {
        std::vector<std::string> rows;
        for (const test::JsonValue& row : dump.object().at("text").array()) rows.push_back(row.string());
        return rows;
    };
    EXPECT_EQ(count_of(rows_of(*first), "42"), 0u);
    EXPECT_EQ(count_of(rows_of(*second), "42"), 1u);
    EXPECT_EQ(occurrences(agent_->output(), "login accepted"), 1u) << agent_->output();

    // The last keys were read before the run ended: their output is there for the next one.
    const ProcessResult after = varnel({"--screen", "Shell", "--wait-for", "^a   b$", "--timeout", "5", "--dump", server()});
    EXPECT_EQ(after.exit_status, 0) << after.standard_error;
}

// The echo trap with older output on the screen: the typed line is anchored out, and the "hi"
// of the first run is no answer to the second.
TEST_F(ScriptSteps, AWaitSeesOnlyRowsThatChangedAfterTheKeys) {
    const ProcessResult first = varnel({"--send", "echo hi", "Enter", "--wait-for", "^hi$", server()});
    ASSERT_EQ(first.exit_status, 0) << first.standard_error;
    const ProcessResult second =
        varnel({"--send", "sleep 0.3; echo hi", "Enter", "--wait-for", "^hi$", "--dump", server()});
    ASSERT_EQ(second.exit_status, 0) << second.standard_error;
    EXPECT_EQ(count_of(lines_of(second.standard_output), "hi"), 2u) << second.standard_output;

    // Old output alone never meets a new wait.
    const ProcessResult stale =
        varnel({"--send", "sleep 30; echo hi", "Enter", "--wait-for", "^hi$", "--timeout", "1", server()});
    EXPECT_EQ(stale.exit_status, 3) << stale.standard_error;
    EXPECT_NE(stale.standard_error.find("did not match"), std::string::npos) << stale.standard_error;
}

TEST_F(ScriptSteps, WaitGoneAndWaitQuietWaitForTheScreenToSettle) {
    const ProcessResult gone = varnel({"--send", "echo Working; sleep 0.5; clear; echo finished", "Enter",
                                       "--wait-for", "^Working$", "--wait-gone", "^Working$", "--dump", server()});
    ASSERT_EQ(gone.exit_status, 0) << gone.standard_error;
    EXPECT_EQ(count_of(lines_of(gone.standard_output), "Working"), 0u) << gone.standard_output;

    const ProcessResult quiet = varnel({"--send", "for i in 1 2 3 4; do echo tick$i; sleep 0.1; done", "Enter",
                                        "--wait-quiet", "1500", "--dump", server()});
    ASSERT_EQ(quiet.exit_status, 0) << quiet.standard_error;
    EXPECT_EQ(count_of(lines_of(quiet.standard_output), "tick4"), 1u) << quiet.standard_output;
}

// Control mode: each command line gets exactly one JSON line, good or bad, in one session.
TEST_F(ScriptSteps, ControlModeAnswersEachCommandWithOneJsonLine) {
    struct Exchange {
        const char* command;
        bool ok;
        int status;                // for a refusal
        const char* answer_holds;  // a part of the answer line
    };
    const Exchange exchanges[] = {
        {"screens", true, 0, "\"name\":\"Shell\",\"active\":true"},
        {"wait ^\\$$", true, 0, "{\"ok\":true}"},
        {"send 'echo $((6*7))' Enter", true, 0, "{\"ok\":true}"},
        {"wait ^42$", true, 0, "{\"ok\":true}"},
        {"dump", true, 0, "\"42\""},
        {"dump json", true, 0, "\"cursor\""},
        {"timeout 0.3", true, 0, "\"timeout\":0.3"},
        {"wait never-shown", false, 3, "did not match"},
        {"wait-quiet 100", true, 0, "{\"ok\":true}"},
        {"send Entr", false, 1, "unknown key name"},
        {"wait (", false, 1, "regular expression"},
        {"dump html", false, 1, "text, ansi or json"},
        {"screen Nope", false, 4, "screen not found: Nope"},
        {"frobnicate", false, 1, "unknown command"},
        {"quit", true, 0, "{\"ok\":true}"},
    };
    std::string input;
    for (const Exchange& exchange : exchanges) input += std::string(exchange.command) + "\n";
    input += "screens\n";  // after quit: never read
    const std::string input_path = scratch_.file("commands");
    std::ofstream(input_path) << input;
    const ProcessResult result = run_process({.argv = {VARNEL_BINARY, "--allow-plain", "--control", server()},
                                              .stdin_path = input_path,
                                              .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                                  {"XDG_CONFIG_HOME", scratch_.file("config")}},
                                              .bound = std::chrono::seconds(20)});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    const std::vector<std::string> answers = lines_of(result.standard_output);
    ASSERT_EQ(answers.size(), std::size(exchanges)) << result.standard_output;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Exchange& exchange = exchanges[i];
        SCOPED_TRACE(exchange.command);
        const auto parsed = test::parse_json(answers[i]);
        ASSERT_TRUE(parsed && parsed->is_object()) << answers[i];
        const test::JsonObject& answer = parsed->object();
        EXPECT_EQ(std::get<bool>(answer.at("ok").value), exchange.ok) << answers[i];
        if (!exchange.ok) {
            EXPECT_EQ(answer.at("status").number(), exchange.status) << answers[i];
        }
        EXPECT_NE(answers[i].find(exchange.answer_holds), std::string::npos) << answers[i];
    }
    EXPECT_EQ(occurrences(agent_->output(), "login accepted"), 1u);
}

// Watch: the rows that changed come as event lines between answers, and stop at `watch off`.
// Commands from a file are all readable at once, so each change is told just before the next
// command is read.
TEST_F(ScriptSteps, ControlModeWatchTellsChangedRowsBetweenAnswers) {
    const char* const commands[] = {"watch sometimes", "watch on", "send 'echo $((6*7))' Enter", "wait ^42$",
                                    "watch off", "send 'echo $((7*8))' Enter", "wait ^56$", "quit"};
    std::string input;
    for (const char* command : commands) input += std::string(command) + "\n";
    const std::string input_path = scratch_.file("commands");
    std::ofstream(input_path) << input;
    const ProcessResult result = run_process({.argv = {VARNEL_BINARY, "--allow-plain", "--control", server()},
                                              .stdin_path = input_path,
                                              .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                                  {"XDG_CONFIG_HOME", scratch_.file("config")}},
                                              .bound = std::chrono::seconds(20)});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    std::vector<std::string> answers;
    std::vector<std::size_t> events_before;  // for each event line, how many answers came before it
    std::vector<std::string> event_rows;
    for (const std::string& line : lines_of(result.standard_output)) {
        const auto parsed = test::parse_json(line);
        ASSERT_TRUE(parsed && parsed->is_object()) << line;
        const test::JsonObject& object = parsed->object();
        if (!object.contains("event")) {
            answers.push_back(line);
            continue;
        }
        EXPECT_EQ(std::get<std::string>(object.at("event").value), "screen") << line;
        events_before.push_back(answers.size());
        for (const test::JsonValue& row : object.at("rows").array()) {
            event_rows.push_back(std::get<std::string>(row.object().at("text").value));
        }
    }
    ASSERT_EQ(answers.size(), std::size(commands)) << result.standard_output;
    EXPECT_NE(answers[0].find("\"status\":1"), std::string::npos) << answers[0];
    for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "{\"ok\":true}") << commands[i];
    // Told after `watch on` was answered and before `watch off` was.
    ASSERT_FALSE(events_before.empty()) << result.standard_output;
    for (std::size_t before : events_before) {
        EXPECT_GE(before, 2u) << result.standard_output;
        EXPECT_LE(before, 4u) << result.standard_output;
    }
    EXPECT_EQ(count_of(event_rows, "42"), 1u) << result.standard_output;
    EXPECT_EQ(count_of(event_rows, "56"), 0u) << result.standard_output;
}

TEST_F(ScriptSteps, ControlModeSaysAFailedConnectionAsOneJsonLineAndItsStatus) {
    const std::string input_path = scratch_.file("commands");
    std::ofstream(input_path) << "screens\n";
    const ProcessResult result = run_process({.argv = {VARNEL_BINARY, "--allow-plain", "--control", "127.0.0.1:1"},
                                              .stdin_path = input_path,
                                              .set_environment = {{"VARNEL_PASSWORD", PASSWORD},
                                                                  {"XDG_CONFIG_HOME", scratch_.file("config")}}});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output,
              "{\"ok\":false,\"error\":\"127.0.0.1:1: Connection refused\",\"status\":2}\n");
}

}  // namespace
}  // namespace varnel::e2e
