// The session title: its parts, the server's control bytes replaced and long names cut.
#include "session/screen_title.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::session {
namespace {

TEST(ScreenTitle, ControlBytesFromTheServerAreReplacedAndPrintableOnesKept) {
    std::string server;
    for (int byte = 1; byte < 256; ++byte) server += static_cast<char>(byte);
    std::string title = compose_screen_title({.server_name = server, .screen_name = "\x1b[2J"});

    std::string expected(31, '?');
    for (int byte = 32; byte < 127; ++byte) expected += static_cast<char>(byte);
    expected += std::string(1 + 32, '?');  // DEL and 0x80 to 0x9F
    for (int byte = 0xA0; byte < 256; ++byte) expected += static_cast<char>(byte);
    expected += ": ?[2J";
    EXPECT_EQ(title, expected.substr(0, TITLE_MAX));
}

TEST(ScreenTitle, LongNamesAreCutAndTheActiveMarkStays) {
    struct CutCase {
        const char* name;
        TitleParts parts;
        std::string title;
    };
    const std::string long_server(200, 'S');
    // With "(S) ", ": ", a four-letter screen name and " (Active)" the title is exactly full.
    const std::string fits(127 - 4 - 2 - 4 - 9, 'S');
    const CutCase cases[] = {
        {"exactly full", {.sync_mode = true, .server_name = fits, .screen_name = "MAIN", .active = true},
         "(S) " + fits + ": MAIN (Active)"},
        {"long server, active", {.server_name = long_server, .screen_name = "MAIN", .active = true},
         std::string(118, 'S') + " (Active)"},
        {"long server, not active", {.server_name = long_server, .screen_name = "MAIN"},
         std::string(127, 'S')},
        {"long screen name", {.server_name = "SRV", .screen_name = long_server, .active = true},
         "SRV: " + std::string(113, 'S') + " (Active)"},
        // In the clear the title fits the status line's 79 columns, its word on privacy included.
        {"long server, in the clear",
         {.server_name = long_server, .screen_name = "MAIN", .active = true, .not_private = true},
         std::string(56, 'S') + " (Active) - not private"},
        {"in the clear", {.server_name = "SRV", .screen_name = "MAIN", .not_private = true},
         "SRV: MAIN - not private"},
        {"long server, private to the relay",
         {.server_name = long_server, .screen_name = "MAIN", .active = true, .not_private = true,
          .private_to_relay = true},
         std::string(47, 'S') + " (Active) - private to the relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string title = compose_screen_title(c.parts);
        EXPECT_EQ(title, c.title);
        EXPECT_LE(title.size(), TITLE_MAX);
    }
}

}  // namespace
}  // namespace varnel::session
