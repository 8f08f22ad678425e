// The known-servers file: which lines are read, which are refused and why, and how a key is
// judged against the remembered ones.
#include "protocol/known_servers.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/tls_offer.h"

namespace varnel::protocol {
namespace {

constexpr const char* KEY_A = "SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM";
constexpr const char* KEY_B = "SHA256:IP6LaJtNGW+JNuhVC/exJY5v4jXnzhdYyr5W50UTQw8";

TEST(KnownServersFile, LinesAreReadOrRefusedWithTheirReason) {
    struct Case {
        std::string line;
        const char* problem;  // null: read
    };
    const Case cases[] = {
        {std::string("files:2034 ") + KEY_A, nullptr},
        {std::string("  FILES:2034\t") + KEY_A + "\r", nullptr},
        {std::string("[::1]:2034 ") + KEY_A, nullptr},
        {"# a comment", nullptr},
        {"", nullptr},
        {std::string("files ") + KEY_A, "not a HOST:PORT"},
        {std::string("files:0 ") + KEY_A, "not a HOST:PORT"},
        {std::string("files:65536 ") + KEY_A, "not a HOST:PORT"},
        {std::string("files:20x4 ") + KEY_A, "not a HOST:PORT"},
        {"files:2034 SHA256:short", "not a SHA256 fingerprint"},
        {"files:2034 MD5:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM", "not a SHA256 fingerprint"},
        {std::string("files:2034 ") + KEY_A + " extra", "expected HOST:PORT and a fingerprint"},
        {"files:2034", "expected HOST:PORT and a fingerprint"},
        {std::string(2000, 'x'), "too long"},
        {std::string("fi\x1bles:2034 ") + KEY_A, "not a HOST:PORT"},
    };
    for (const Case& c : cases) {
        const KnownServers known = parse_known_servers(c.line + "\n", "file");
        if (c.problem == nullptr) {
            EXPECT_TRUE(known.problems.empty()) << c.line;
        } else {
            ASSERT_EQ(known.problems.size(), 1u) << c.line;
            EXPECT_EQ(known.problems[0], std::string("line 1: ") + c.problem) << c.line;
            EXPECT_TRUE(known.servers.empty()) << c.line;
        }
    }
}

TEST(KnownServersFile, AKeyIsTrustedChangedOrUnknown) {
    const KnownServers known = parse_known_servers(std::string("# servers\n") + "files:2034 " + KEY_A + "\n" +
                                                   "bad line\n" + "print:2034 " + KEY_B + "\n" + "print:2034 " + KEY_A +
                                                   "\n");
    EXPECT_EQ(check_server_key(known, "files:2034", KEY_A).verdict, KeyVerdict::trusted);
    EXPECT_EQ(check_server_key(known, "FILES:2034", KEY_A).verdict, KeyVerdict::trusted);
    const KeyCheck changed = check_server_key(known, "files:2034", KEY_B);
    EXPECT_EQ(changed.verdict, KeyVerdict::changed);
    EXPECT_EQ(changed.line, 2);
    // Another port is another server.
    EXPECT_EQ(check_server_key(known, "files:2035", KEY_A).verdict, KeyVerdict::unknown);
    EXPECT_FALSE(is_known_server(known, "files:2035"));
    // Two lines for one server: either key is trusted while it changes over.
    EXPECT_EQ(check_server_key(known, "print:2034", KEY_A).verdict, KeyVerdict::trusted);
    EXPECT_EQ(check_server_key(known, "print:2034", KEY_B).verdict, KeyVerdict::trusted);
}

TEST(KnownServersFile, EndpointsAreNamedOneWay) {
    EXPECT_EQ(known_server_endpoint("Files.Example", 2034), "files.example:2034");
    EXPECT_EQ(known_server_endpoint("::1", 2034), "[::1]:2034");
    EXPECT_EQ(known_server_endpoint("[::1]", 2034), "[::1]:2034");
}

TEST(TlsOffer, OnlyTheMarkAfterTheChallengeIsAnOffer) {
    const std::uint8_t challenge[CHALLENGE_SIZE] = {1, 2, 3, 4};
    const auto offering = build_auth_challenge(challenge, true);
    const auto plain = build_auth_challenge(challenge, false);
    EXPECT_EQ(plain.size(), HEADER_SIZE + CHALLENGE_SIZE);  // what servers of the original kind send
    const std::span<const std::uint8_t> offering_payload(offering.begin() + HEADER_SIZE, offering.end());
    EXPECT_TRUE(challenge_offers_tls(offering_payload));
    EXPECT_FALSE(challenge_offers_tls(std::span(plain).subspan(HEADER_SIZE)));
    struct Case {
        std::vector<std::uint8_t> payload;
        bool offers;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 'V', 'T', 'L', 'S', 1, 0xAA}, true},  // later bytes are for later versions
        {{1, 2, 3, 4, 'V', 'T', 'L', 'S'}, false},
        {{1, 2, 3, 4, 'V', 'T', 'L', 'S', 2}, false},
        {{'V', 'T', 'L', 'S', 1}, false},
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(challenge_offers_tls(c.payload), c.offers) << c.payload.size();
}

}  // namespace
}  // namespace varnel::protocol
