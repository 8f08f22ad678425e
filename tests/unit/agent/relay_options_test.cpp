// varnel-relay's command line: a relay open to the network must say where it may forward; its
// values in both spellings, the bare port, --version in the parser, and how it words a refusal.
#include "agent/relay/relay_options.h"

#include <gtest/gtest.h>

#include "agent/common/agent_log.h"

namespace varnel::agent {
namespace {

// allowed_entries is compared only when starts is true, so the 0 in the refused rows is a filler.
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
    {"a malformed PROXY header target", {"--proxy-header", "127.0.0.1:2034,nohost"}, false, 0},
    {"a request timeout of nothing", {"--request-timeout", "0"}, false, 0},
    {"no room to wait", {"--max-waiting", "0"}, false, 0},
    {"TLS required", {"--tls", "required"}, true, 1},
    {"a TLS mode the relay has not", {"--tls", "remote-required"}, false, 0},
    {"a certificate without its key", {"--tls", "on", "--tls-cert", "relay.pem"}, false, 0},
};

TEST(RelayOptions, NonLoopbackListenersNeedAnAllowList) {
    for (const auto& c : relay_option_cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_relay_options(c.arguments);
        // An assertion rather than an expectation, because the next line reads the config, which
        // is absent after a refusal.
        ASSERT_EQ(result.config.has_value(), c.starts) << result.message;
        if (c.starts) EXPECT_EQ(result.config->allowed.size(), c.allowed_entries);
    }
    // The table only shows that such a line is refused; this checks that it is refused for the
    // lack of --allow and not for some other reason.
    auto open = parse_relay_options({"--listen", "0.0.0.0:2035"});
    EXPECT_NE(open.message.find("needs at least one --allow"), std::string::npos) << open.message;
}

// Even a wildcard host given with --allow does not reach loopback; only the entry the parser adds
// by itself does. Losing this distinction would let a relay open to the network forward to
// services bound to loopback.
TEST(RelayOptions, OnlyTheLoopbackDefaultReachesLoopback) {
    EXPECT_TRUE(parse_relay_options({}).config->allowed.front().reaches_loopback);
    auto given = parse_relay_options({"--allow", "*:2034"});
    ASSERT_TRUE(given.config);
    EXPECT_FALSE(given.config->allowed.front().reaches_loopback);
}

struct RelayLineCase {
    const char* name;
    std::vector<std::string> arguments;
    // One string serves both outcomes, so no separate flag is needed: a line that parses when it
    // should be refused yields a summary that cannot equal the error text.
    std::string outcome;  // where it listens, its cap and its allow list's length; or the error
};

const RelayLineCase relay_line_cases[] = {
    {"address and port apart", {"--listen", "127.0.0.2:4000"}, "127.0.0.2:4000 max=256 allow=1"},
    {"address and port after '='", {"--listen=127.0.0.2:4000"}, "127.0.0.2:4000 max=256 allow=1"},
    {"a bare number is a port on loopback", {"--listen", "42041"}, "127.0.0.1:42041 max=256 allow=1"},
    {"a bare number after '='", {"--listen=42041"}, "127.0.0.1:42041 max=256 allow=1"},
    {"the spellings mixed", {"--max-connections=8", "--allow", "*:2034", "--allow=*:*", "--listen", "0.0.0.0"},
     "0.0.0.0:2035 max=8 allow=2"},
    {"an unknown option", {"--bogus"}, "unknown option: --bogus"},
    {"the value missing at the end", {"--max-connections"}, "--max-connections needs a value"},
    {"a malformed target after '='", {"--allow=nohost"}, "a target is HOST:PORT: nohost"},
    {"a port past 65535", {"--listen=70000"}, "not an address and port: 70000"},
    {"a cap that is not a number", {"--max-connections", "many"}, "--max-connections needs a positive number: many"},
};

TEST(RelayOptions, ValuesApartOrAfterAnEqualsSignAndRefusalsNamingHelp) {
    for (const auto& c : relay_line_cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_relay_options(c.arguments);
        // Neither flag may be set on these lines, not even on a refused one, so a caller can tell
        // an error from a request for help.
        EXPECT_FALSE(result.help || result.version);
        if (result.config) {
            const RelayConfig& config = *result.config;
            EXPECT_EQ(endpoint_text(config.listen_address, config.listen_port) + " max=" +
                          std::to_string(config.max_connections) + " allow=" + std::to_string(config.allowed.size()),
                      c.outcome);
        } else {
            // The table holds only the middle of the message; the program name before it and the
            // hint after it must be the same for every refusal.
            EXPECT_EQ(result.message, "varnel-relay: " + c.outcome + "\nTry 'varnel-relay --help' for the options.\n");
        }
    }
}

// The header's targets come as a list, more than once, and reach loopback: the administrator
// named each one for it.
TEST(RelayOptions, ProxyHeaderTargetsAreListsThatAddUp) {
    // Covers a comma list in a separate argument and a second use after '=', which must add to the
    // first list and not replace it.
    auto result = parse_relay_options({"--proxy-header", "127.0.0.1:2034,*:9000", "--proxy-header=agent:*"});
    ASSERT_TRUE(result.config) << result.message;
    std::string seen;
    for (const RelayTarget& target : result.config->proxy_header_targets) {
        // An empty host stands for any host and is printed as "*". A "*" port is kept as 0, so
        // "agent:*" comes out as "agent:0".
        seen += (target.host.empty() ? "*" : target.host) + ":" + std::to_string(target.port) +
                (target.reaches_loopback ? " " : "(no loopback) ");
    }
    EXPECT_EQ(seen, "127.0.0.1:2034 *:9000 agent:0 ");
    // The one entry is the loopback default, still there because no --allow was given.
    EXPECT_EQ(result.config->allowed.size(), 1u) << "the header's targets are not an allow list";
}

// Without a list every target gets the header, whatever follows the option.
TEST(RelayOptions, ABareProxyHeaderCoversEveryTarget) {
    // The value of --proxy-header is optional, so in the second spelling the parser must not take
    // "--allow" as its target list.
    const std::vector<std::vector<std::string>> spellings = {
        {"--proxy-header"},
        {"--proxy-header", "--allow", "127.0.0.1:2034"},
    };
    for (const auto& arguments : spellings) {
        auto result = parse_relay_options(arguments);
        ASSERT_TRUE(result.config) << result.message;
        const auto& targets = result.config->proxy_header_targets;
        ASSERT_EQ(targets.size(), 1u) << arguments.size();
        platform::IpAddress other;
        ASSERT_TRUE(platform::parse_ip_address("127.0.0.2", other));
        EXPECT_TRUE(relay_target_allowed(targets, "127.0.0.2", other, 2034)) << "another name for the agent escaped";
        // One entry in both spellings, for different reasons: the default in the first, the target
        // given with --allow in the second.
        EXPECT_EQ(result.config->allowed.size(), 1u);
    }
}

TEST(RelayOptions, HelpAndVersionAreTheParsers) {
    // This listen address alone would be refused for want of --allow, so --version has to win over
    // that check.
    auto version = parse_relay_options({"--listen=0.0.0.0", "--version"});
    EXPECT_TRUE(version.version);
    EXPECT_FALSE(version.config);
    EXPECT_TRUE(version.message.starts_with("varnel-relay ")) << version.message;
    // The first newline must also be the last character, which makes the version exactly one line.
    EXPECT_EQ(version.message.find('\n'), version.message.size() - 1) << version.message;

    // The unknown option after --help must not turn the help into an error.
    auto help = parse_relay_options({"--help", "--bogus"});
    EXPECT_TRUE(help.help);
    EXPECT_FALSE(help.config);
    EXPECT_TRUE(help.message.starts_with("usage: varnel-relay")) << help.message;
    // Looks for --help at the start of an indented line, so a mention in the usage line does not
    // count.
    EXPECT_NE(help.message.find("\n  --help "), std::string::npos) << help.message;
}

}  // namespace
}  // namespace varnel::agent
