// The saved-servers config: each keyword read into its field, each bad line named with its reason.
#include "shell/saved_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/environment.h"

namespace varnel::shell {
namespace {

// Config text goes through parse_saved_servers here, and the tests compare the parsed fields or
// the exact error message. Cases with one block share a helper that falls back to a default
// SavedServer when the parse gave none, so a failure shows up in the field checks instead of an
// index past the end. Lookup by name is tested on a parsed result with two blocks, and the failing
// cases start from a filled result to see what a refusal leaves behind.
SavedServer parse_one(const std::string& text) {
    SavedServers saved;
    std::string error;
    EXPECT_TRUE(parse_saved_servers(text, "config", saved, error)) << error;
    EXPECT_EQ(saved.servers.size(), 1u);
    return saved.servers.empty() ? SavedServer{} : saved.servers[0];
}

TEST(SavedServers, AFullBlockFillsEveryField) {
    // The keywords vary in case, one uses "=" instead of a blank, and the record folder holds a
    // blank: all of these must parse. Only a single-word value such as HostName is refused for
    // having a second word.
    const SavedServer server = parse_one(
        "# consoles at the office\n"
        "\n"
        "Host files\n"
        "    HostName files.example.net\n"
        "    Port 2100\n"
        "    relay = gate.example.net:2035\n"
        "    Reconnect yes\n"
        "    SYNC off\n"
        "    RecordFolder /var/log/my consoles\n"
        "    AllowPlain yes\n"
        "    TLS require\n"
        "    Screen  System Console \n"
        "    PasswordCommand pass show 'consoles/files server'\n");
    EXPECT_EQ(server.name, "files");
    EXPECT_EQ(server.host, "files.example.net");
    EXPECT_EQ(server.port, 2100);
    EXPECT_EQ(server.server_text(), "files.example.net:2100");
    EXPECT_EQ(server.relay, "gate.example.net:2035");
    EXPECT_EQ(server.reconnect, true);
    EXPECT_EQ(server.sync, false);
    EXPECT_EQ(server.record_folder, "/var/log/my consoles");
    EXPECT_EQ(server.allow_plain, true);
    EXPECT_TRUE(server.require_tls);
    // The blanks around the value are dropped, the one inside is kept.
    EXPECT_EQ(server.screen, "System Console") << "a screen's name keeps its inner blanks";
    // The command is split into arguments as it is read: the quotes group "consoles/files server"
    // into one argument and are themselves removed.
    EXPECT_EQ(server.password_command, (std::vector<std::string>{"pass", "show", "consoles/files server"}));
    EXPECT_EQ(server.line, 3);
}

TEST(SavedServers, ABareHostIsItsOwnAddressAndIPv6GetsBrackets) {
    const SavedServer bare = parse_one("Host 10.0.0.5\n");
    // With no HostName the Host name serves as the address, and with no Port none is appended.
    EXPECT_EQ(bare.server_text(), "10.0.0.5");
    // Reconnect and AllowPlain are optionals: unset is different from an explicit "no", so a
    // caller can tell that the config said nothing. The TLS requirement is a plain flag that
    // starts false.
    EXPECT_FALSE(bare.reconnect.has_value());
    EXPECT_FALSE(bare.allow_plain.has_value());
    EXPECT_FALSE(bare.require_tls);
    // Without brackets the port would run into the address: "::1:2034" could be read as a longer
    // IPv6 address.
    EXPECT_EQ(parse_one("Host six\nHostName ::1\nPort 2034\n").server_text(), "[::1]:2034");
}

TEST(SavedServers, NamesAreFoundWithoutCaseAndBlocksStaySeparate) {
    SavedServers saved;
    std::string error;
    // Each Port belongs to the Host line above it, so the second block must not overwrite the port
    // of the first.
    ASSERT_TRUE(parse_saved_servers("Host One\nPort 1\nHost two\nPort 2\n", "config", saved, error)) << error;
    ASSERT_NE(find_saved_server(saved, "ONE"), nullptr);
    EXPECT_EQ(find_saved_server(saved, "ONE")->port, 1);
    EXPECT_EQ(find_saved_server(saved, "Two")->port, 2);
    EXPECT_EQ(find_saved_server(saved, "three"), nullptr);
}

// A password command may name a program or a file under the home folder as a shell user writes it.
TEST(SavedServers, AnUnquotedTildeInThePasswordCommandIsTheHomeFolder) {
    // Both variables are set to the same folder, so the result is the same whichever of them the
    // home folder is taken from.
    const test::ScopedEnvironment home("HOME", "/home/me");
    const test::ScopedEnvironment profile("USERPROFILE", "/home/me");
    // A tilde is replaced only when it is unquoted, starts the word and is followed by "/" or the
    // word's end. So "~/bin/secret" and "~" change, while the quoted "~/as is", "~other" and
    // "a~/b" stay as written.
    const SavedServer server = parse_one("Host files\n  PasswordCommand ~/bin/secret --file ~ '~/as is' ~other a~/b\n");
    EXPECT_EQ(server.password_command,
              (std::vector<std::string>{"/home/me/bin/secret", "--file", "/home/me", "~/as is", "~other", "a~/b"}));
}

struct BadLine {
    const char* text;
    const char* error;  // the whole message: file, line and reason
};

TEST(SavedServers, EachBadLineIsNamedWithItsReasonAndNothingIsKept) {
    const BadLine cases[] = {
        {"Port 2034\n", "config line 1: \"Port\" comes before any Host line"},
        {"Host a\nPort\n", "config line 2: \"Port\" needs a value"},
        {"Host a\nPort 0\n", "config line 2: the port must be a number from 1 to 65535, not \"0\""},
        {"Host a\nPort 65536\n", "config line 2: the port must be a number from 1 to 65535, not \"65536\""},
        {"Host a\nPort 20x\n", "config line 2: the port must be a number from 1 to 65535, not \"20x\""},
        {"Host a\n\n# c\nReconnect maybe\n", "config line 4: expected yes or no, not \"maybe\""},
        {"Host a\nHostNmae b\n", "config line 2: unknown keyword \"HostNmae\""},
        {"Host a\nScreen\n", "config line 2: \"Screen\" needs a value"},
        {"Host a\nTLS on\n", "config line 2: TLS takes require, not \"on\""},
        {"Host a\nAllowPlain sometimes\n", "config line 2: expected yes or no, not \"sometimes\""},
        {"Host a b\n", "config line 1: Host takes one word"},
        {"Host a\nHostName b c\n", "config line 2: HostName takes one word"},
        {"Host a\nHost A\n", "config line 2: Host A is given twice"},
        {"Host a\nPasswordCommand pass 'open\n", "config line 2: a quote is not closed"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.text);
        // The result holds an earlier config before the call, so a parser that wrote its path
        // before finding the error would be noticed.
        SavedServers saved{.path = "before", .servers = {SavedServer{.name = "kept"}}};
        std::string error;
        EXPECT_FALSE(parse_saved_servers(c.text, "config", saved, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(saved.path, "before");
    }
}

}  // namespace
}  // namespace varnel::shell
