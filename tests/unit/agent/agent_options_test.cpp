// varnel-agent's command line: where the console password comes from, and when it is refused.
#include "agent/agent_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace varnel::agent {
namespace {

struct PasswordCase {
    const char* name;
    const char* file_text;    // nullptr: no --password-file
    const char* environment;  // nullptr: VARNEL_PASSWORD unset
    const char* expected;     // nullptr: the agent refuses to start
};

const PasswordCase password_cases[] = {
    {"first line of the file", "secret\nsecond\n", "other", "secret"},
    {"file line end CRLF", "secret\r\n", nullptr, "secret"},
    {"environment when no file", nullptr, "from env", "from env"},
    {"empty file", "", "other", nullptr},
    {"file with an empty first line", "\nsecret\n", nullptr, nullptr},
    {"empty environment variable", nullptr, "", nullptr},
    {"neither", nullptr, nullptr, nullptr},
};

TEST(AgentOptions, PasswordSourcesAndEmptyPasswordsRefused) {
    const std::string path = testing::TempDir() + "agent_options_password";
    for (const auto& c : password_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        if (c.file_text) {
            std::ofstream(path, std::ios::trunc) << c.file_text;
            arguments = {"--password-file", path};
        }
        auto result = parse_agent_options(arguments, c.environment, "host", "/bin/sh");
        if (c.expected) {
            ASSERT_TRUE(result.config) << result.message;
            EXPECT_EQ(result.config->password, c.expected);
        } else {
            EXPECT_FALSE(result.config);
            EXPECT_NE(result.message.find("password"), std::string::npos) << result.message;
        }
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace varnel::agent
