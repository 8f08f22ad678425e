// --list's table: what a server's texts may put on the reader's terminal.
#include "shell/server_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::shell {
namespace {

TEST(ServerListing, TheTableNeverPassesControlBytesFromTheNetwork) {
    const std::vector<ListedServer> servers = {
        {.name = "EVIL\x9B""2J\x1B]0;x\x07", .address = "10.0.0.1\x9D", .found = true},
    };
    const std::string table = format_server_table(servers);
    for (const unsigned char byte : table) {
        SCOPED_TRACE(static_cast<int>(byte));
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte > 0x9F)));
    }
    EXPECT_NE(table.find("EVIL?2J?]0;x?"), std::string::npos);
    EXPECT_NE(table.find("10.0.0.1?"), std::string::npos);
}

}  // namespace
}  // namespace varnel::shell
