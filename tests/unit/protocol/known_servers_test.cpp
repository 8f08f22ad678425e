// The known-servers file: which lines are read, which are refused and why, and how a key is
// judged against the remembered ones.
#include "protocol/known_servers.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/tls_offer.h"

namespace varnel::protocol {
namespace {

// Two different fingerprints, each "SHA256:" followed by 43 characters, which is what 32 bytes
// take in unpadded base64. Most cases below turn on which of the two is on record and which one is
// presented.
constexpr const char* KEY_A = "SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM";
constexpr const char* KEY_B = "SHA256:IP6LaJtNGW+JNuhVC/exJY5v4jXnzhdYyr5W50UTQw8";

TEST(KnownServersFile, LinesAreReadOrRefusedWithTheirReason) {
    // A null problem says just that the line drew no complaint. Comment lines and the empty line
    // are null too, so it does not promise that an entry was made.
    struct Case {
        std::string line;
        const char* problem;  // null: read
    };
    // The reasons also pin which check speaks first. A third word after the fingerprint is judged
    // as an address, while a fourth makes the word count the problem. The 2000 x's hold one word,
    // yet the expected reason is the length, so length comes before the splitting into words. Host
    // names may be in capitals but "plain" may not, and brackets belong to an IPv6 host in
    // HOST:PORT but not to the address field.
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
        {"files:2034 SHA256:short", "not a SHA256 fingerprint nor \"plain\""},
        {"files:2034 MD5:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM", "not a SHA256 fingerprint nor \"plain\""},
        {std::string("files:2034 ") + KEY_A + " extra", "not a numeric address"},
        {std::string("files:2034 ") + KEY_A + " 10.0.0.5 extra", "expected HOST:PORT, a fingerprint or \"plain\", and an address"},
        {"files:2034", "expected HOST:PORT, a fingerprint or \"plain\", and an address"},
        {std::string("files:2034 ") + KEY_A + " 10.0.0.5", nullptr},
        {std::string("files:2034 ") + KEY_A + " ::1 # moved in May", nullptr},
        {std::string("files:2034 ") + KEY_A + "# no space before the comment", nullptr},
        {"files:2034 plain 10.0.0.5", nullptr},
        {"files:2034 plain", nullptr},
        {"files:2034 PLAIN 10.0.0.5", "not a SHA256 fingerprint nor \"plain\""},
        {"files:2034 plain [::1]", "not a numeric address"},
        {"files:2034 plain files", "not a numeric address"},
        {std::string("   # ") + KEY_A, nullptr},
        {std::string(2000, 'x'), "too long"},
        {std::string("fi\x1bles:2034 ") + KEY_A, "not a HOST:PORT"},
    };
    // Each line is parsed as a file of its own, so the reported line number is 1 in every case and
    // nothing from one case can leak into the next.
    for (const Case& c : cases) {
        const KnownServers known = parse_known_servers(c.line + "\n", "known_servers");
        if (c.problem == nullptr) {
            EXPECT_TRUE(known.problems.empty()) << c.line;
        } else {
            // The size is asserted because the next line indexes problems[0]. A refused line has
            // to give exactly one problem, not one for each field that is wrong, and it must leave
            // no half-filled server behind.
            ASSERT_EQ(known.problems.size(), 1u) << c.line;
            // The second argument of the parser is just a label that opens the message: label, "
            // line ", the number counted from 1, then the reason.
            EXPECT_EQ(known.problems[0], std::string("known_servers line 1: ") + c.problem) << c.line;
            EXPECT_TRUE(known.servers.empty()) << c.line;
        }
    }
}

TEST(KnownServersFile, AKeyIsTrustedChangedOrUnknown) {
    const KnownServers known = parse_known_servers(std::string("# servers\n") + "files:2034 " + KEY_A + "\n" +
                                                   "bad line\n" + "print:2034 " + KEY_B + "\n" + "print:2034 " + KEY_A +
                                                   "\n");
    EXPECT_EQ(check_server_key(known, "files:2034", KEY_A).verdict, KeyVerdict::trusted);
    // Names are compared without regard to case, so typing the host in capitals does not turn a
    // known server into an unknown one.
    EXPECT_EQ(check_server_key(known, "FILES:2034", KEY_A).verdict, KeyVerdict::trusted);
    // The name is on record with KEY_A, so a different key is a change and not a first meeting.
    // The line lets the user be pointed at the entry that disagrees; it is 2 because the comment
    // above it counts.
    const KeyCheck changed = check_server_key(known, "files:2034", KEY_B);
    EXPECT_EQ(changed.verdict, KeyVerdict::changed);
    EXPECT_EQ(changed.line, 2);
    // Another port is another server.
    EXPECT_EQ(check_server_key(known, "files:2035", KEY_A).verdict, KeyVerdict::unknown);
    // The port is part of the name being looked up, so knowing files:2034 says nothing about
    // files:2035.
    EXPECT_FALSE(is_known_server(known, "files:2035"));
    // Two lines for one server: either key is trusted while it changes over.
    EXPECT_EQ(check_server_key(known, "print:2034", KEY_A).verdict, KeyVerdict::trusted);
    EXPECT_EQ(check_server_key(known, "print:2034", KEY_B).verdict, KeyVerdict::trusted);
}

TEST(KnownServersFile, EntriesKeepTheNameTheAddressAndTheChoiceOfTheClear) {
    // The second address is an IPv4 address written in its IPv6-mapped form. It has to be reduced
    // to the dotted form on reading, or the same host would fail to match when it is later met
    // under the other spelling.
    const KnownServers known = parse_known_servers(std::string("files:2034 ") + KEY_A + " 10.0.0.5 # office\n" +
                                                   "old:2034 plain ::ffff:10.0.0.9\n");
    ASSERT_EQ(known.servers.size(), 2u);
    EXPECT_EQ(known.servers[0].endpoint, "files:2034");
    EXPECT_EQ(known.servers[0].fingerprint, KEY_A);
    EXPECT_EQ(known.servers[0].address, "10.0.0.5");
    EXPECT_EQ(known.servers[0].port, 2034);
    EXPECT_FALSE(known.servers[0].plain());
    EXPECT_TRUE(known.servers[1].plain());
    EXPECT_EQ(known.servers[1].address, "10.0.0.9");  // one address, one text
    EXPECT_EQ(known.servers[1].line, 2);
}

// A key met under a new name, or a name met at a new address, is judged by what is on record.
TEST(KnownServersFile, KeysAreJudgedByNameThenByAddress) {
    const KnownServers known = parse_known_servers(std::string("127.0.0.1:2034 ") + KEY_A + " 127.0.0.1\n" +
                                                   "files:2034 " + KEY_B + " 10.0.0.5\n" +
                                                   "legacy:2034 " + KEY_B + "\n" + "clear:2034 plain 10.0.0.7\n");
    struct Case {
        const char* endpoint;
        const char* address;
        const char* key;
        KeyVerdict verdict;
        // The line that decided the verdict, or 0 when no line did.
        int line;
        // The recorded name when the match was made through the address, and empty when the name
        // itself matched or nothing did.
        const char* other_name;
        // True when the key is trusted but this pair of name and address is not on record yet, so
        // there is something new to write down. It stays false for a changed key, and also when no
        // address was given, as in the files:2034 case with an empty address.
        bool record_missing;
    };
    const Case cases[] = {
        {"127.0.0.1:2034", "127.0.0.1", KEY_A, KeyVerdict::trusted, 1, "", false},
        // Another name for a remembered address: its key is that address's key.
        {"localhost:2034", "127.0.0.1", KEY_A, KeyVerdict::trusted, 1, "127.0.0.1:2034", true},
        {"localhost:2034", "127.0.0.1", KEY_B, KeyVerdict::changed, 1, "127.0.0.1:2034", false},
        {"localhost:2034", "::ffff:127.0.0.1", KEY_B, KeyVerdict::changed, 1, "127.0.0.1:2034", false},
        // Another port at that address is another server.
        {"localhost:2035", "127.0.0.1", KEY_B, KeyVerdict::unknown, 0, "", false},
        // A remembered name at a new address: its key still decides, and the address is new.
        {"files:2034", "10.0.0.6", KEY_B, KeyVerdict::trusted, 2, "", true},
        {"files:2034", "10.0.0.6", KEY_A, KeyVerdict::changed, 2, "", false},
        {"files:2034", "10.0.0.5", KEY_B, KeyVerdict::trusted, 2, "", false},
        {"files:2034", "", KEY_B, KeyVerdict::trusted, 2, "", false},
        // A line without an address (an older client's) goes by the name.
        {"legacy:2034", "10.9.9.9", KEY_B, KeyVerdict::trusted, 3, "", true},
        {"legacy:2034", "10.9.9.9", KEY_A, KeyVerdict::changed, 3, "", false},
        // A plain choice is no key: a server that now offers one is asked about.
        {"clear:2034", "10.0.0.7", KEY_A, KeyVerdict::unknown, 0, "", false},
        {"new:2034", "10.0.0.7", KEY_A, KeyVerdict::unknown, 0, "", false},
        {"new:2034", "", KEY_A, KeyVerdict::unknown, 0, "", false},
    };
    for (const Case& c : cases) {
        const KeyCheck check = check_server_key(known, ServerPlace{c.endpoint, c.address}, c.key);
        const std::string label = std::string(c.endpoint) + " at " + c.address;
        EXPECT_EQ(check.verdict, c.verdict) << label;
        EXPECT_EQ(check.line, c.line) << label;
        EXPECT_EQ(check.other_name, c.other_name) << label;
        EXPECT_EQ(check.record_missing, c.record_missing) << label;
    }
}

// The clear goes on unasked only for the name, port and address the user chose it for, and never
// for a name or an address that showed a key.
TEST(KnownServersFile, TheClearIsOnRecordOnlyWhereTheUserChoseIt) {
    // The name mixed has a plain line (4) and a key line (5). The key has to win although it comes
    // later, so the search may not stop at the first plain line.
    const KnownServers known = parse_known_servers(std::string("127.0.0.1:2034 ") + KEY_A + " 127.0.0.1\n" +
                                                   "clear:2034 plain 10.0.0.7\n" + "hand:2034 plain\n" +
                                                   "mixed:2034 plain 10.0.0.8\n" + "mixed:2034 " + KEY_B + "\n");
    struct Case {
        const char* endpoint;
        const char* address;
        PlainVerdict verdict;
        int line;
        const char* other_name;
        // Filled when the name was chosen as plain for a different address, so that the old
        // address can be shown beside the new one. It is empty in the other cases.
        const char* recorded_address;
    };
    const Case cases[] = {
        {"clear:2034", "10.0.0.7", PlainVerdict::plain, 2, "", ""},
        {"CLEAR:2034", "10.0.0.7", PlainVerdict::plain, 2, "", ""},
        {"clear:2034", "10.0.0.99", PlainVerdict::unknown, 2, "", "10.0.0.7"},
        {"clear:2035", "10.0.0.7", PlainVerdict::unknown, 0, "", ""},
        {"other:2034", "10.0.0.7", PlainVerdict::unknown, 0, "", ""},
        {"hand:2034", "10.1.1.1", PlainVerdict::plain, 3, "", ""},
        {"127.0.0.1:2034", "127.0.0.1", PlainVerdict::key_on_record, 1, "", ""},
        // Another name for an address whose key is on record is no plain server.
        {"localhost:2034", "127.0.0.1", PlainVerdict::key_on_record, 1, "127.0.0.1:2034", ""},
        {"localhost:2035", "127.0.0.1", PlainVerdict::unknown, 0, "", ""},
        {"mixed:2034", "10.0.0.8", PlainVerdict::key_on_record, 5, "", ""},
    };
    for (const Case& c : cases) {
        const PlainCheck check = check_plain_server(known, ServerPlace{c.endpoint, c.address});
        const std::string label = std::string(c.endpoint) + " at " + c.address;
        EXPECT_EQ(check.verdict, c.verdict) << label;
        EXPECT_EQ(check.line, c.line) << label;
        EXPECT_EQ(check.other_name, c.other_name) << label;
        EXPECT_EQ(check.recorded_address, c.recorded_address) << label;
    }
    KnownServers refused = known;
    refused.refusal = "known_servers may be written by other users";
    EXPECT_EQ(check_plain_server(refused, ServerPlace{"clear:2034", "10.0.0.7"}).verdict, PlainVerdict::file_refused);
    EXPECT_EQ(check_server_key(refused, ServerPlace{"127.0.0.1:2034", "127.0.0.1"}, KEY_A).verdict,
              KeyVerdict::file_refused);
}

TEST(KnownServersFile, EndpointsAreNamedOneWay) {
    EXPECT_EQ(known_server_endpoint("Files.Example", 2034), "files.example:2034");
    // The brackets keep the colons of an IPv6 address apart from the one before the port. A host
    // that already has them must not get a second pair, or one server would have two names.
    EXPECT_EQ(known_server_endpoint("::1", 2034), "[::1]:2034");
    EXPECT_EQ(known_server_endpoint("[::1]", 2034), "[::1]:2034");
}

TEST(TlsOffer, OnlyTheMarkAfterTheChallengeIsAnOffer) {
    const std::uint8_t challenge[CHALLENGE_SIZE] = {1, 2, 3, 4};
    const auto offering = build_auth_challenge(challenge, true);
    const auto plain = build_auth_challenge(challenge, false);
    EXPECT_EQ(plain.size(), HEADER_SIZE + CHALLENGE_SIZE);  // what servers of the original kind send
    // The check takes the payload without the packet header, so both packets are cut at
    // HEADER_SIZE first. With the header left in, the mark would be looked for at the wrong
    // offset.
    const std::span<const std::uint8_t> offering_payload(offering.begin() + HEADER_SIZE, offering.end());
    EXPECT_TRUE(challenge_offers_tls(offering_payload));
    EXPECT_FALSE(challenge_offers_tls(std::span(plain).subspan(HEADER_SIZE)));
    struct Case {
        std::vector<std::uint8_t> payload;
        bool offers;
    };
    // An offer is four challenge bytes, the four letters, then a byte of 1. Leaving out that last
    // byte, giving 2 there, or leaving out the challenge before the letters makes it no offer, and
    // a payload too short to hold the mark is a plain false and not an error.
    const Case cases[] = {
        {{1, 2, 3, 4, 'V', 'T', 'L', 'S', 1, 0xAA}, true},  // later bytes are for later versions
        {{1, 2, 3, 4, 'V', 'T', 'L', 'S'}, false},
        {{1, 2, 3, 4, 'V', 'T', 'L', 'S', 2}, false},
        {{'V', 'T', 'L', 'S', 1}, false},
        {{}, false},
    };
    // The payload size is enough to name a failing case, since the sizes 10, 8, 9, 5 and 0 all
    // differ.
    for (const Case& c : cases) EXPECT_EQ(challenge_offers_tls(c.payload), c.offers) << c.payload.size();
}

}  // namespace
}  // namespace varnel::protocol
