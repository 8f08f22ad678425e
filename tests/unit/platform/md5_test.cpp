// The system's MD5 against the test suite of RFC 1321 (OpenSSL on POSIX, CNG on Windows).
#include "platform/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace varnel::platform {
namespace {

// Compares the platform's MD5 with known digests. Each input passes through md5_digest, and the
// digest is spelled out as lower-case hex so that it can be compared as text.
std::string md5_hex(std::string_view text) {
    Md5Digest digest{};
    if (!md5_digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), digest)) {
        // This word can't equal any expected digest, so a failed call shows up as a mismatch.
        return "unavailable";
    }
    std::string hex;
    // Room for two hex digits and the terminating null that snprintf writes.
    char pair[3];
    for (std::uint8_t byte : digest) {
        // The zero padding matters: the digest of "a" starts with byte 0x0c, which would otherwise
        // print as a lone c.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

TEST(Md5, MatchesTheReferenceSuite) {
    struct Case {
        std::string_view input;
        const char* expected;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(md5_hex(c.input), c.expected) << '"' << c.input << '"';
}

}  // namespace
}  // namespace varnel::platform
