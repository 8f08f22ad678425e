// The login's response digest against independently computed MD5 values.
#include "protocol/login_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace varnel::protocol {
namespace {

std::string to_hex(const Digest& digest) {
    std::string text;
    // Two hex digits and the NUL that snprintf adds. "%02x" keeps the leading zero, so 16 bytes
    // give 32 characters.
    char pair[3];
    for (auto byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Ten digits and the 22 letters a to v, exactly 32 bytes. The 40-byte case appends eight more and
// expects the same digest, which shows where the password is cut.
constexpr const char* PASSWORD_32 = "0123456789abcdefghijklmnopqrstuv";

struct DigestCase {
    const char* name;
    // A std::string and not a C string, because one case has a NUL as its third byte. It is built
    // with an explicit length of 7; without that it would end after "se".
    std::string password;
    std::vector<std::uint8_t> challenge_payload;
    const char* expected;  // MD5(MD5(password[:32]) + challenge[:4]), computed elsewhere
};

TEST(LoginDigest, IsMd5OfThePasswordDigestFollowedByTheChallenge) {
    const DigestCase cases[] = {
        {"a short password", "secret", {0x01, 0x02, 0x03, 0x04},
         "d4425254342f5102a281fe0c109d4093"},
        {"the challenge bytes enter in the order received", "secret", {0xEF, 0xBE, 0xAD, 0xDE},
         "a3a4b9c155974610eda3b867930ec31c"},
        {"an empty password is hashed as zero bytes", "", {0x00, 0x00, 0x00, 0x00},
         "41acdbf45261f8e5dabc9bc45c766492"},
        {"an empty password with another challenge", "", {0xDE, 0xAD, 0xBE, 0xEF},
         "f5eb23cdef1f123124a956e0ba84f768"},
        {"a password of exactly 32 bytes is used whole", PASSWORD_32, {0xDE, 0xAD, 0xBE, 0xEF},
         "2a9f42ef48eb58d0adc79d16ed835824"},
        {"a 40-byte password counts only its first 32 bytes",
         std::string(PASSWORD_32) + "WXYZ1234", {0xDE, 0xAD, 0xBE, 0xEF},
         "2a9f42ef48eb58d0adc79d16ed835824"},
        {"challenge payload bytes after the fourth make no difference", "secret",
         {0x01, 0x02, 0x03, 0x04, 0x99, 0x98}, "d4425254342f5102a281fe0c109d4093"},
        {"a NUL inside the password is hashed like any other byte", std::string("se\0cret", 7),
         {0x01, 0x02, 0x03, 0x04}, "6897e3b432e7322ea33992b68bacad52"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = login_digest(c.password, c.challenge_payload);
        // Asserted before the digest is dereferenced below, as login_digest returns an empty
        // optional when the challenge is too short.
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(to_hex(*digest), c.expected);
    }
}

TEST(LoginDigest, NeedsFourChallengeBytes) {
    // One byte under the minimum. A short challenge has to be reported as no digest and not
    // padded, since a padded one would give a digest that looks usable.
    const std::vector<std::uint8_t> three_bytes = {0x01, 0x02, 0x03};
    EXPECT_FALSE(login_digest("secret", three_bytes).has_value());
    EXPECT_FALSE(login_digest("secret", {}).has_value());
}

}  // namespace
}  // namespace varnel::protocol
