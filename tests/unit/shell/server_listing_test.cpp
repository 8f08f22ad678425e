// --list's table: what a server's texts may put on the reader's terminal.
#include "shell/server_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::shell {
namespace {

// Listed servers are turned into the text a user sees, either as the finished table or as rows
// merged from the config and the network. The first test feeds control bytes through
// format_server_table and checks the output byte by byte. The second parses a config, merges it
// with found servers through merge_servers and flattens each row to a string, so that order,
// address and marks are compared at once.
TEST(ServerListing, TheTableNeverPassesControlBytesFromTheNetwork) {
    const std::vector<ListedServer> servers = {
        {.name = "EVIL\x9B""2J\x1B]0;x\x07", .address = "10.0.0.1\x9D", .found = true},
    };
    const std::string table = format_server_table(servers);
    // The byte is read as unsigned char: where char is signed, bytes from 0x80 up would be
    // negative and fail the range test.
    for (const unsigned char byte : table) {
        SCOPED_TRACE(static_cast<int>(byte));
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte > 0x9F)));
    }
    // Each control byte becomes one "?", so the rest of the name stays readable and its length is
    // unchanged.
    EXPECT_NE(table.find("EVIL?2J?]0;x?"), std::string::npos);
    EXPECT_NE(table.find("10.0.0.1?"), std::string::npos);
}

// --list shows a saved server once, with the marks of both sources, and no Host pattern as a server.
TEST(ServerListing, SavedAndFoundServersMergeByNameOrAddressAndPatternsAreNoServers) {
    SavedServers saved;
    std::string error;
    ASSERT_TRUE(parse_saved_servers("Host alpha\n  HostName 10.0.0.9\nHost *\n  Relay gate\nHost db?\n"
                                    "Host beta\n  HostName 10.0.0.2\n  Port 2034\n",
                                    "config", saved, error))
        << error;
    const std::vector<ListedServer> found = {
        {.name = "ALPHA", .address = "10.0.0.1:2034", .found = true, .tls = true},
        {.name = "console", .address = "10.0.0.2:2034", .found = true},
        {.name = "gamma", .address = "10.0.0.3:2034", .found = true},
    };
    const std::vector<ListedServer> merged = merge_servers(saved, found);
    std::vector<std::string> rows;
    for (const ListedServer& server : merged) {
        // An unknown TLS state prints the same as a known false one.
        rows.push_back(server.name + " " + server.address + (server.saved ? " saved" : "") +
                       (server.found ? " found" : "") + (server.tls.value_or(false) ? " tls" : ""));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"alpha 10.0.0.9 saved found tls", "beta 10.0.0.2:2034 saved found",
                                              "gamma 10.0.0.3:2034 found"}));
}

}  // namespace
}  // namespace varnel::shell
