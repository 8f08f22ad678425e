// The SLP configuration file: properties, comments, bad values that keep the defaults.
#include "platform/slp/slp_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/environment.h"

namespace varnel::platform {
namespace {

// Parses configuration text and compares the resulting SlpConfig field by field; the last test
// loads through the path named in the environment instead. Parsing reports no failure: a property
// that is absent, commented out or unusable leaves the default in its field. That is why the same
// default values are expected again and again.
TEST(SlpConfig, EmptyTextGivesTheDefaults) {
    const SlpConfig config = slp_parse_config("");
    EXPECT_TRUE(config.directory_agents.empty());
    EXPECT_EQ(config.scopes, "DEFAULT");
    EXPECT_EQ(config.mtu, 1400);
    EXPECT_EQ(config.locale, "en");
    EXPECT_EQ(config.multicast_timeouts_ms, (std::vector<int>{500, 750, 1000}));
    EXPECT_TRUE(config.multicast_fallback);
}

TEST(SlpConfig, PropertiesCommentsAndAgentAddresses) {
    // One text mixes the forms a hand-edited file may have: both comment signs, spaces around
    // names and values, a CRLF ending, names in capitals, an unknown property and a line without
    // an equals sign. None of these stops the lines after it from being read.
    const SlpConfig config = slp_parse_config(
        "# comment = ignored\n"
        "; net.slp.locale = fr\n"
        "  net.slp.DAAddresses =  127.0.0.1:4270 , da.example ,bad:port, :5\r\n"
        "net.slp.useScopes=ADMIN,LAB\n"
        "net.slp.unicastTimeouts = 100, 200\n"
        "net.slp.multicastMaximumWait = 900\n"
        "NET.SLP.MTU = 512\n"
        "net.slp.multicastTTL = 1\n"
        "varnel.slp.multicastFallback = False\n"
        "a line without an equals sign\n"
        "net.slp.unknown = 3\n");
    // Four agents are listed, but "bad:port" has no numeric port and ":5" has no host, so both are
    // dropped and their neighbours kept.
    ASSERT_EQ(config.directory_agents.size(), 2u);
    EXPECT_EQ(config.directory_agents[0].host, "127.0.0.1");
    EXPECT_EQ(config.directory_agents[0].port, 4270);
    EXPECT_EQ(config.directory_agents[1].host, "da.example");
    EXPECT_EQ(config.directory_agents[1].port, SLP_PORT);
    EXPECT_EQ(config.scopes, "ADMIN,LAB");
    // The only locale line starts with ';', so "fr" must not get through.
    EXPECT_EQ(config.locale, "en");
    EXPECT_EQ(config.unicast_timeouts_ms, (std::vector<int>{100, 200}));
    EXPECT_EQ(config.multicast_maximum_wait_ms, 900);
    EXPECT_EQ(config.mtu, 512);
    EXPECT_EQ(config.multicast_ttl, 1);
    EXPECT_FALSE(config.multicast_fallback);
}

struct BadValueCase {
    const char* description;
    const char* text;
};

// One bad item spoils its whole list: "100,-5" does not leave 100 behind. A flag accepts only true
// or false, so "no" keeps the default, true.
const BadValueCase bad_values[] = {
    {"negative timeout", "net.slp.unicastTimeouts = 100,-5\nnet.slp.MTU = -1\n"},
    {"huge numbers", "net.slp.unicastTimeouts = 99999999999\nnet.slp.MTU = 99999999\n"},
    {"zero timeout and tiny MTU", "net.slp.unicastTimeouts = 0\nnet.slp.MTU = 10\n"},
    {"text where numbers belong", "net.slp.unicastTimeouts = soon\nnet.slp.MTU = big\n"},
    {"empty values", "net.slp.unicastTimeouts =\nnet.slp.MTU =\nvarnel.slp.multicastFallback =\n"},
    {"a flag that is neither true nor false", "varnel.slp.multicastFallback = no\n"},
};

TEST(SlpConfig, ValuesOutOfRangeKeepTheDefaults) {
    for (const BadValueCase& c : bad_values) {
        SCOPED_TRACE(c.description);
        const SlpConfig config = slp_parse_config(c.text);
        EXPECT_EQ(config.unicast_timeouts_ms, (std::vector<int>{500, 750, 1000}));
        EXPECT_EQ(config.mtu, 1400);
        EXPECT_TRUE(config.multicast_fallback);
    }
}

TEST(SlpConfig, EnvironmentNamesTheFileAndAMissingFileMeansDefaults) {
    const char* before = std::getenv("OpenSLPConfig");
    // Copied before the variable changes, since the pointer from getenv may not survive that.
    const std::string saved = before ? before : "";
    test::set_environment("OpenSLPConfig", "no-such-dir/slp.conf");
    EXPECT_EQ(slp_config_path(), "no-such-dir/slp.conf");
    EXPECT_TRUE(slp_load_config().directory_agents.empty());
    // Unset and empty are different states, so a variable that was not there is removed again
    // instead of being set to empty text.
    if (before) test::set_environment("OpenSLPConfig", saved.c_str());
    else test::unset_environment("OpenSLPConfig");
}

}  // namespace
}  // namespace varnel::platform
