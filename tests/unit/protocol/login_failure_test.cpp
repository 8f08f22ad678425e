// The words for a peer that is no console server, judged by its first bytes.
#include "protocol/login_failure.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/wire.h"

namespace varnel::protocol {
namespace {

std::string packet_bytes(std::uint32_t type, int payload_length) {
    const Packet packet = packet_new(type, 0, payload_length);
    return std::string(packet.buffer.begin(), packet.buffer.end());
}

TEST(LoginFailure, APeerIsNamedByWhatItSentFirst) {
    const struct {
        const char* name;
        std::string first_bytes;
        std::optional<std::string> words;
    } cases[] = {
        {"nothing", "", "h:1 is not a console server (it did not answer)"},
        {"a web server", "HTTP/1.1 400 Bad Request\r\n",
         "h:1 is not a console server (it sent \"HTTP/1.1 400 Bad Request\\x0d\\x0a\")"},
        // Quotes, backslashes and escape sequences never pass as they are.
        {"controls and quotes", "\x1b]0;x\x07\"\\\xff",
         "h:1 is not a console server (it sent \"\\x1b]0;x\\x07\\x22\\x5c\\xff\")"},
        {"a console server's challenge", packet_bytes(AUTH_CHALLENGE, CHALLENGE_SIZE), std::nullopt},
        {"a relay's greeting", packet_bytes(PROXY_READY, 0), std::nullopt},
        // Cut short, a header is not yet a greeting.
        {"half a header", packet_bytes(AUTH_CHALLENGE, CHALLENGE_SIZE).substr(0, 4),
         "h:1 is not a console server (it sent \"\\x00\\x04\\x00\\x01\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(not_a_console_server("h:1", c.first_bytes), c.words);
    }
}

}  // namespace
}  // namespace varnel::protocol
