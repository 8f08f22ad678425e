// varnel-relay's command line: a relay open to the network must say where it may forward.
#include "agent/relay_options.h"

#include <gtest/gtest.h>

namespace varnel::agent {
namespace {

struct RelayOptionsCase {
    const char* name;
    std::vector<std::string> arguments;
    bool starts;
    std::size_t allowed_entries;
};

const RelayOptionsCase relay_option_cases[] = {
    {"default on loopback", {}, true, 1},
    {"another loopback address", {"--listen", "127.0.0.2:2035"}, true, 1},
    {"every address without --allow", {"--listen", "0.0.0.0:2035"}, false, 0},
    {"a public address without --allow", {"--listen", "192.0.2.1"}, false, 0},
    {"a public address with --allow", {"--listen", "192.0.2.1", "--allow", "*:2034"}, true, 1},
    {"a cap", {"--max-connections", "8"}, true, 1},
    {"a cap of nothing", {"--max-connections", "0"}, false, 0},
    {"a malformed target", {"--allow", "nohost"}, false, 0},
};

TEST(RelayOptions, NonLoopbackListenersNeedAnAllowList) {
    for (const auto& c : relay_option_cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_relay_options(c.arguments);
        ASSERT_EQ(result.config.has_value(), c.starts) << result.message;
        if (c.starts) EXPECT_EQ(result.config->allowed.size(), c.allowed_entries);
    }
    auto open = parse_relay_options({"--listen", "0.0.0.0:2035"});
    EXPECT_NE(open.message.find("needs at least one --allow"), std::string::npos) << open.message;
}

TEST(RelayOptions, OnlyTheLoopbackDefaultReachesLoopback) {
    EXPECT_TRUE(parse_relay_options({}).config->allowed.front().reaches_loopback);
    auto given = parse_relay_options({"--allow", "*:2034"});
    ASSERT_TRUE(given.config);
    EXPECT_FALSE(given.config->allowed.front().reaches_loopback);
}

}  // namespace
}  // namespace varnel::agent
