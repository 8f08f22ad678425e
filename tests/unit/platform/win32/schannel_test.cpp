// The Windows TLS engine without a peer: fingerprints read as on the other systems, and bytes that
// are no handshake end it with a reason in words, while a record cut short only waits for more.
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace varnel::platform {
namespace {

using test::hex;

// A SHA-256 digest is 32 bytes, which Base64 writes as 43 characters and one "=" of padding. The
// fingerprint leaves the padding off, so a text with the "=" would not compare equal.
TEST(SchannelTest, AFingerprintIsTheUnpaddedBase64OfTheKeysSha256) {
    // A P-256 public key as DER; the expected texts were computed apart from this code.
    const std::vector<std::uint8_t> key = hex(
        "30 59 30 13 06 07 2a 86 48 ce 3d 02 01 06 08 2a 86 48 ce 3d 03 01 07 03 42 00 04 05 ad a1 df f4 a3 9e e1 23 "
        "3b 2e f7 e0 7a 28 d4 b9 c3 73 b5 6a 16 15 f4 1e 6a ba a9 36 4d ae 61 35 6e 14 f4 1e c3 52 f2 89 05 9a be 7f "
        "98 e8 5d e5 3c b6 5f e9 10 72 ff 9d 20 ae 87 2d d4 1b 82");
    EXPECT_EQ(tls_key_fingerprint(key), "SHA256:FdJduH4ENcL4wW8Qec0gHbRzfq20KX1nsUnoU63cDrI");
    // An empty key is hashed like any other input and gives the digest of zero bytes, not an empty
    // text.
    EXPECT_EQ(tls_key_fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(SchannelTest, TheClientSaysHelloAndTheServerEndIsRefusedInWords) {
    ASSERT_TRUE(tls_available());
    std::string error;
    auto engine = TlsEngine::client({}, error);
    ASSERT_NE(engine, nullptr) << error;
    std::vector<std::uint8_t> hello;
    // Nothing has been fed yet: the client speaks first, so its hello must be ready as soon as the
    // engine exists.
    engine->take_output(hello);
    // Byte 5 is read below. A TLS record starts with a 5-byte header, so index 0 is the record
    // type and index 5 the first byte of the handshake message.
    ASSERT_GE(hello.size(), 6u);
    EXPECT_EQ(hello[0], 0x16) << "a handshake record";
    EXPECT_EQ(hello[5], 0x01) << "a ClientHello";
    EXPECT_EQ(engine->state(), TlsEngine::State::handshaking);

    std::string refused;
    // The refusal has two parts that callers can rely on: no identity object, and a reason left in
    // the text passed in.
    EXPECT_EQ(TlsServerIdentity::load("cert.pem", "key.pem", refused), nullptr);
    EXPECT_FALSE(refused.empty());
}

TEST(SchannelTest, ACaFileThatIsNoCertificateIsRefusedBeforeAnyHandshake) {
    std::string error;
    // The bad path is reported when the engine is created, so no object exists that could start a
    // handshake. The message must name the path, so that the user can tell which file was meant.
    EXPECT_EQ(TlsEngine::client({"no-such-folder\\ca.pem", "localhost"}, error), nullptr);
    EXPECT_NE(error.find("no-such-folder\\ca.pem"), std::string::npos) << error;
}

struct ServerBytes {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // In the waiting row the header announces 0x40 = 64 bytes and only 2 follow, so the record is
    // incomplete rather than wrong.
    bool ends;  // false: the engine waits for the rest
};

class SchannelAnswerTest : public testing::TestWithParam<ServerBytes> {};

TEST_P(SchannelAnswerTest, EndsWithAReasonOrWaits) {
    std::string error;
    auto engine = TlsEngine::client({}, error);
    ASSERT_NE(engine, nullptr) << error;
    std::vector<std::uint8_t> hello;
    // Takes the hello out first, which puts the engine at the point where it expects the server's
    // answer.
    engine->take_output(hello);

    engine->feed(GetParam().bytes);
    if (!GetParam().ends) {
        EXPECT_EQ(engine->state(), TlsEngine::State::handshaking);
        return;
    }
    EXPECT_EQ(engine->state(), TlsEngine::State::failed);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; a match further on gives npos.
    EXPECT_EQ(engine->error().rfind("TLS handshake failed: ", 0), 0u) << engine->error();
    // The prefix alone would be no reason, so some text must follow it.
    EXPECT_GT(engine->error().size(), std::string("TLS handshake failed: ").size());
    // A failed engine takes nothing more and encrypts nothing.
    const std::uint8_t more[] = {0x16, 0x03, 0x03};
    engine->feed(more);
    // Failure is final: three more bytes that look like the start of a record do not bring the
    // handshake back.
    EXPECT_EQ(engine->state(), TlsEngine::State::failed);
    const std::uint8_t plaintext[] = {'k', 'e', 'y'};
    EXPECT_FALSE(engine->write(plaintext));
}

INSTANTIATE_TEST_SUITE_P(
    NoHandshake, SchannelAnswerTest,
    testing::Values(ServerBytes{"a web server's answer",
                                std::vector<std::uint8_t>{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', ' ',
                                                          'B', 'a', 'd', '\r', '\n', '\r', '\n'},
                                true},
                    ServerBytes{"a fatal handshake-failure alert", hex("15 03 03 00 02 02 28"), true},
                    ServerBytes{"a ServerHello of nonsense", hex("16 03 03 00 08 02 00 00 04 ff ff ff ff"), true},
                    ServerBytes{"the first bytes of a record", hex("16 03 03 00 40 02 00"), false}),
    [](const testing::TestParamInfo<ServerBytes>& info) {
        // Drops everything but letters and digits, as GoogleTest requires: "a web server's answer"
        // becomes "awebserversanswer". The names must still differ after that.
        std::string name;
        for (const char* c = info.param.what; *c; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

}  // namespace
}  // namespace varnel::platform
