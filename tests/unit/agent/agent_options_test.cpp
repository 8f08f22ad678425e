// varnel-agent's command line: both spellings of a value, the bare port, what stops it, how it
// words a refusal, and where the console password comes from and when it is refused.
#include "agent/server/agent_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "agent/common/agent_log.h"

namespace varnel::agent {
namespace {

// Runs tables of command lines through parse_agent_options and checks what comes back: a config
// when the agent could start, otherwise a message, with help and version as flags of their own.
// The password from the environment, the host name and the shell are passed in as arguments, so
// the tests choose them freely. Accepted rows are compared through summary, which folds a config
// into one line. Password files are written to the test's temporary folder and removed at the end.
struct PasswordCase {
    const char* name;
    const char* file_text;    // nullptr: no --password-file
    const char* environment;  // nullptr: VARNEL_PASSWORD unset
    const char* expected;     // nullptr: the agent refuses to start
};

// The first row gives both sources and the file wins. The empty file has "other" beside it and is
// still refused, so an empty file does not fall back to the environment.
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
        // Rows without file text pass no option, so the file an earlier row left behind plays no
        // part.
        if (c.file_text) {
            std::ofstream(path, std::ios::trunc) << c.file_text;
            // Under a common umask the new file would be readable by others and refused for its
            // mode, whatever its content.
            std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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

// A password others could read or change is no secret: such a file is refused, in words.
TEST(AgentOptions, APasswordFileOthersMayReadIsRefused) {
    const std::string path = testing::TempDir() + "agent_options_password_mode";
    // Two modes leave the file to its owner; the other four add one bit apiece: group read, others
    // read, group write, others write.
    const struct {
        mode_t mode;
        bool taken;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}, {0602, false}};
    for (const auto& c : cases) {
        // The trace shows the mode in decimal: 0640 appears as 416.
        SCOPED_TRACE(c.mode);
        // Every row writes the same text, so after the 0400 row, where an ordinary user cannot
        // reopen the file for writing, the secret is still in place.
        std::ofstream(path, std::ios::trunc) << "secret\n";
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto result = parse_agent_options({"--password-file", path}, nullptr, "host", "/bin/sh");
        EXPECT_EQ(result.config.has_value(), c.taken) << result.message;
        if (!c.taken) {
            EXPECT_NE(result.message.find("cannot read the password file " + path + ": its group or others may"),
                      std::string::npos) << result.message;
        }
    }
    std::remove(path.c_str());
}

TEST(AgentOptions, AnUnreadablePasswordFileSaysWhy) {
    // Linux lets a directory be opened for reading and fails at the read itself, so the second row
    // needs that later error to be told as well.
    const struct {
        const char* name;
        std::string path;
        int error;
    } cases[] = {
        {"missing file", testing::TempDir() + "agent_options_no_such_file", ENOENT},
        {"a directory", testing::TempDir(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment holds "other" to show that it does not replace a file that cannot be
        // read.
        auto result = parse_agent_options({"--password-file", c.path}, "other", "host", "/bin/sh");
        EXPECT_FALSE(result.config);
        EXPECT_NE(result.message.find("cannot read the password file " + c.path + ": " + std::strerror(c.error)),
                  std::string::npos) << result.message;
    }
}

// What the agent would run with, in one line, so that a row states all of it.
std::string summary(const AgentConfig& config) {
    std::string text = endpoint_text(config.listen_address, config.listen_port) + " name=" + config.server_name +
                       " screens=";
    for (const auto& screen : config.screens) {
        // With three arguments the third is the command text, shown in brackets; the default
        // screen shows its name alone. The comma is left out by comparing addresses with the last
        // element, which works because screen is a reference.
        text += screen.name + (screen.argv.size() == 3 ? "(" + screen.argv[2] + ")" : "") +
                (&screen == &config.screens.back() ? "" : ",");
    }
    // From here on a part appears only when it is set or differs from the default.
    if (config.slp) text += " slp=" + endpoint_text(config.slp->address, config.slp->port);
    if (config.restart.delay != RestartPolicy{}.delay) text += " restart=" + std::to_string(config.restart.delay.count()) + "ms";
    if (!config.trusted_relays.empty()) text += " relays=" + std::to_string(config.trusted_relays.size());
    return text;
}

struct AcceptedCase {
    const char* name;
    std::vector<std::string> arguments;
    // The whole line is compared, so a row also fails when an option alters a summarised setting
    // it does not name.
    const char* summary;
};

const AcceptedCase accepted_cases[] = {
    {"defaults", {}, "127.0.0.1:2034 name=host screens=Shell"},
    {"address and port apart", {"--listen", "0.0.0.0:4000"}, "0.0.0.0:4000 name=host screens=Shell"},
    {"address and port after '='", {"--listen=0.0.0.0:4000"}, "0.0.0.0:4000 name=host screens=Shell"},
    {"a bare number is a port on loopback", {"--listen", "42040"}, "127.0.0.1:42040 name=host screens=Shell"},
    {"a bare number after '='", {"--listen=42040"}, "127.0.0.1:42040 name=host screens=Shell"},
    {"the last --listen wins, a bare port on loopback too", {"--listen", "0.0.0.0:1", "--listen", "42040"},
     "127.0.0.1:42040 name=host screens=Shell"},
    {"an address alone takes the default port", {"--listen", "0.0.0.0"}, "0.0.0.0:2034 name=host screens=Shell"},
    {"a command may hold '=' in either spelling", {"--screen=Env=A=1 env", "--screen", "Top=B=2 top"},
     "127.0.0.1:2034 name=host screens=Env(A=1 env),Top(B=2 top)"},
    {"the spellings mixed", {"--name=SRV", "--listen", "0.0.0.0:9", "--slp=4270"},
     "0.0.0.0:9 name=SRV screens=Shell slp=127.0.0.1:4270"},
    {"--slp apart, port defaulted", {"--slp", "127.0.0.1"}, "127.0.0.1:2034 name=host screens=Shell slp=127.0.0.1:427"},
    {"restarts off", {"--restart-delay=0"}, "127.0.0.1:2034 name=host screens=Shell restart=0ms"},
    {"a longer restart pause", {"--restart-delay", "5"}, "127.0.0.1:2034 name=host screens=Shell restart=5000ms"},
    {"relays of both families, repeatable", {"--trust-relay=192.0.2.7,198.51.100.0/24", "--trust-relay", "2001:db8::/48"},
     "127.0.0.1:2034 name=host screens=Shell relays=3"},
};

TEST(AgentOptions, ValuesApartOrAfterAnEqualsSignAndTheBarePort) {
    for (const auto& c : accepted_cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_agent_options(c.arguments, "pw", "host", "/bin/sh");
        ASSERT_TRUE(result.config) << result.message;
        EXPECT_EQ(summary(*result.config), c.summary);
        EXPECT_FALSE(result.help || result.version);
    }
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;
};

const RefusedCase refused_cases[] = {
    {"an unknown option", {"--bogus"}, "unknown option: --bogus"},
    {"an unknown option with a value", {"--bogus=1"}, "unknown option: --bogus"},
    {"a word where an option belongs", {"extra"}, "unknown option: extra"},
    {"a single dash is not a long option", {"-listen", "42040"}, "unknown option: -listen"},
    {"the value missing at the end", {"--name", "SRV", "--listen"}, "--listen needs a value"},
    {"a port past 65535", {"--listen", "70000"}, "not an address and port: 70000"},
    {"an empty value after '='", {"--listen="}, "not an address and port: "},
    {"a malformed port after an address", {"--listen=127.0.0.1:x"}, "not an address and port: 127.0.0.1:x"},
    {"a screen without its command", {"--screen=Top"}, "a screen is NAME=COMMAND: Top"},
    {"an empty name", {"--name="}, "the name must have 1 to 200 bytes"},
    {"an interface without --slp", {"--slp-interface=eth0"}, "--slp-interface needs --slp on port 427"},
    {"a ';' in the name with --slp", {"--slp", "127.0.0.1:4270", "--name=a;b"}, "with --slp the name may not contain ';'"},
    {"a switch given a value", {"--fingerprint=yes"}, "--fingerprint takes no value"},
    {"a TLS mode it does not know", {"--tls=maybe"}, "--tls takes on, off, required or remote-required: maybe"},
    {"a certificate without its key", {"--tls-cert", "agent.pem"}, "--tls-cert and --tls-key go together"},
    {"a fingerprint with TLS off", {"--tls", "off", "--fingerprint"}, "--fingerprint needs TLS on"},
    {"a negative restart pause", {"--restart-delay=-1"}, "--restart-delay takes whole seconds from 0 to 3600: -1"},
    {"a restart pause with a unit", {"--restart-delay=2s"}, "--restart-delay takes whole seconds from 0 to 3600: 2s"},
    {"a relay that is a host name", {"--trust-relay=relay.example"}, "not an address or network: relay.example"},
    {"an empty relay in the list", {"--trust-relay=192.0.2.7,"}, "not an address or network: "},
    {"a prefix past the family's bits", {"--trust-relay=192.0.2.0/33"}, "not an address or network: 192.0.2.0/33"},
    {"a prefix that is no number", {"--trust-relay=192.0.2.0/"}, "not an address or network: 192.0.2.0/"},
};

TEST(AgentOptions, ARefusalIsTheErrorAndOneLineNamingHelp) {
    for (const auto& c : refused_cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_agent_options(c.arguments, "pw", "host", "/bin/sh");
        EXPECT_FALSE(result.config);
        EXPECT_FALSE(result.help || result.version);
        EXPECT_EQ(result.message, "varnel-agent: " + c.error + "\nTry 'varnel-agent --help' for the options.\n");
    }
}

TEST(AgentOptions, TheFingerprintSwitchNeedsNoPassword) {
    // Neither a file nor the environment gives a password here, which without the switch is
    // refused.
    auto result = parse_agent_options({"--fingerprint", "--state-dir=keys"}, nullptr, "host", "/bin/sh");
    ASSERT_TRUE(result.config) << result.message;
    EXPECT_TRUE(result.print_fingerprint);
    EXPECT_EQ(result.tls.state_folder, "keys");
}

TEST(AgentOptions, HelpAndVersionStopWhereverTheyStand) {
    // The third row has an unknown option after --help, and the last a --listen without its value
    // after --version. Both would be refused if parsing went on, so it has to stop at the switch.
    // Where help is false, version is expected.
    const struct {
        std::vector<std::string> arguments;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"--listen=0.0.0.0", "--help", "--bogus"}, true},
        {{"--version"}, false},
        {{"--name", "SRV", "--version", "--listen"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        // No password either: neither needs one.
        auto result = parse_agent_options(c.arguments, nullptr, "host", "/bin/sh");
        // No config here either, so a caller tells this from a refusal by the two flags.
        EXPECT_FALSE(result.config);
        EXPECT_EQ(result.help, c.help);
        EXPECT_EQ(result.version, !c.help);
        if (c.help) {
            EXPECT_TRUE(result.message.starts_with("usage: varnel-agent")) << result.message;
            EXPECT_NE(result.message.find("\n  --help "), std::string::npos) << result.message;
        } else {
            EXPECT_TRUE(result.message.starts_with("varnel-agent ")) << result.message;
            // The first line break is also the last character, so the version is exactly one line.
            EXPECT_EQ(result.message.find('\n'), result.message.size() - 1) << result.message;
        }
    }
}

}  // namespace
}  // namespace varnel::agent
