// The agent's own key, and the TLS engine driven from memory between a client and a server end:
// the handshake, the key the client sees, and what a broken or hostile peer does to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/tls_keys.h"
#include "platform/tls.h"

namespace varnel::agent {
namespace {

using platform::TlsEngine;

// Makes a new key and certificate in a temporary folder for each test and drives TLS engines with
// them in memory, without a socket. SetUp makes the files and loads them into identity_, which
// server() gives to each server engine; client() makes the other end, and exchange carries the
// bytes between the two. A test then reads state, error and received data from the engines. The
// tests of the key files work on the same folder, and what they add below it goes when TearDown
// removes it.
class TlsFixture : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "varnel-tls-unit-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable buffer. The temporary string
        // lives until the end of the statement, by which time the result has been copied into
        // folder_.
        folder_ = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
        bool created = false;
        files_ = ensure_tls_key_files(folder_.string(), "files.example", created);
        // The folder is new and empty, so the call has to report that it made the files.
        ASSERT_TRUE(created);
        std::string error;
        identity_ = platform::TlsServerIdentity::load(files_.certificate, files_.key, error);
        // A fatal failure in SetUp keeps the test body from running, so server() may dereference
        // identity_ without a check.
        ASSERT_TRUE(identity_) << error;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // With default settings no CA file and no host name are given, and the handshake completes on
    // the fixture's own certificate. WithACaTheNameMustMatch passes both to have the certificate
    // checked.
    std::unique_ptr<TlsEngine> client(platform::TlsClientSettings settings = {}) {
        std::string error;
        auto engine = TlsEngine::client(settings, error);
        EXPECT_TRUE(engine) << error;
        return engine;
    }
    std::unique_ptr<TlsEngine> server() {
        std::string error;
        auto engine = TlsEngine::server(*identity_, error);
        EXPECT_TRUE(engine) << error;
        return engine;
    }

    // Moves the bytes each end has for the other until neither has any.
    static void exchange(TlsEngine& a, TlsEngine& b) {
        // The client goes in as a, since it has the first bytes to send. Each round carries a's
        // output to b and b's answer back, and the limit of ten ends the loop even if the two
        // never fall silent.
        for (int round = 0; round < 10 && (a.has_output() || b.has_output()); ++round) {
            std::vector<std::uint8_t> bytes;
            a.take_output(bytes);
            b.feed(bytes);
            // Emptied so that a's own bytes cannot come back to it, whatever take_output does with
            // what the vector already holds.
            bytes.clear();
            b.take_output(bytes);
            a.feed(bytes);
        }
    }

    std::filesystem::path folder_;
    TlsKeyFiles files_;
    std::shared_ptr<platform::TlsServerIdentity> identity_;
};

TEST_F(TlsFixture, TheKeyIsTheOwnersAloneAndNeverReplaced) {
    for (const std::string& path : {files_.key, files_.certificate}) {
        struct stat status{};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions. The
        // certificate is held to the same 0600 as the key.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
    }
    // Starts as true, so the check below passes only if the call itself sets it to false.
    bool created = true;
    const TlsKeyFiles again = ensure_tls_key_files(folder_.string(), "files.example", created);
    EXPECT_FALSE(created);
    std::string error;
    // A newly made key would have another fingerprint, so equality with the identity loaded in
    // SetUp shows that the files on disk were kept.
    EXPECT_EQ(platform::TlsServerIdentity::load(again.certificate, again.key, error)->fingerprint(),
              identity_->fingerprint());
    // Half an identity is an error, never a reason to make a new key over the other half.
    std::filesystem::remove(files_.certificate);
    EXPECT_THROW(ensure_tls_key_files(folder_.string(), "files.example", created), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(files_.key));
}

TEST_F(TlsFixture, BothEndsAgreeAndTheClientSeesTheServersKey) {
    auto a = client();
    auto b = server();
    exchange(*a, *b);
    // These are fatal because the write further down needs an established connection; the error
    // text tells which end gave up and why.
    ASSERT_EQ(a->state(), TlsEngine::State::established) << a->error();
    ASSERT_EQ(b->state(), TlsEngine::State::established) << b->error();
    EXPECT_EQ(a->protocol_version(), "TLS 1.3");
    EXPECT_EQ(a->peer_fingerprint(), identity_->fingerprint());
    EXPECT_TRUE(identity_->fingerprint().starts_with("SHA256:"));
    // The prefix takes 7 characters. A SHA-256 digest has 32 bytes, or 256 bits, which at 6 bits a
    // character fill 43 base64 characters without padding.
    EXPECT_EQ(identity_->fingerprint().size(), 7u + 43u);

    const std::vector<std::uint8_t> hello = {'k', 'e', 'y', 's'};
    // The written bytes wait as output in a until exchange carries them over; only then can b read
    // them.
    ASSERT_TRUE(a->write(hello));
    exchange(*a, *b);
    std::vector<std::uint8_t> received;
    b->read(received);
    EXPECT_EQ(received, hello);
}

TEST_F(TlsFixture, ATamperedRecordEndsTheConnectionInWords) {
    auto a = client();
    auto b = server();
    exchange(*a, *b);
    // The exchange above has emptied a's output, so what take_output gives next is the record for
    // these 64 bytes.
    ASSERT_TRUE(a->write(std::vector<std::uint8_t>(64, 'x')));
    std::vector<std::uint8_t> record;
    a->take_output(record);
    // The record is longer than its 64 bytes of text, so the middle lies at index 32 or later,
    // past the five-byte header and inside the encrypted part. One flipped bit there makes the
    // authentication fail.
    record[record.size() / 2] ^= 1;
    b->feed(record);
    std::vector<std::uint8_t> received;
    b->read(received);
    // Nothing of the damaged record may reach the reader, not even the part before the changed
    // byte.
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(b->state(), TlsEngine::State::failed);
    EXPECT_FALSE(b->error().empty());
}

// What stands in for a handshake: each must fail the engine, with a reason, and never hang it.
TEST_F(TlsFixture, GarbageInPlaceOfAHandshakeFails) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', '\r', '\n'},
        {0x00, 0x10, 0x00, 0x01, 0, 0, 0, 0},              // a plain-protocol packet
        {0x16, 0x03, 0x01, 0xFF, 0xFF, 0x01, 0x00, 0x00},  // a handshake record far too long to be one
        std::vector<std::uint8_t>(600, 0x16),
    };
    for (const auto& bytes : cases) {
        // A failed engine is of no use for the next case, so each case gets a new one at both
        // ends.
        auto b = server();
        b->feed(bytes);
        EXPECT_EQ(b->state(), TlsEngine::State::failed) << bytes.size();
        EXPECT_TRUE(b->error().starts_with("TLS handshake failed")) << b->error();
        auto a = client();
        std::vector<std::uint8_t> hello;
        // The client's first message is taken out before the garbage goes in, so the bytes arrive
        // where the server's answer is expected.
        a->take_output(hello);
        a->feed(bytes);
        EXPECT_EQ(a->state(), TlsEngine::State::failed) << bytes.size();
    }
}

TEST_F(TlsFixture, WithACaTheNameMustMatch) {
    struct Case {
        const char* host;
        bool trusted;
    };
    for (const Case& c : {Case{"files.example", true}, Case{"other.example", false}}) {
        // The fixture's certificate serves as its own CA, so the chain is good in both cases and
        // only the host name decides. It was made for files.example, which is why other.example
        // has to fail.
        auto a = client({files_.certificate, c.host});
        auto b = server();
        exchange(*a, *b);
        EXPECT_EQ(a->state() == TlsEngine::State::established, c.trusted) << c.host << ": " << a->error();
        if (!c.trusted) {
            EXPECT_NE(a->error().find("not trusted"), std::string::npos) << a->error();
        }
    }
    // A CA file that is not one is refused before anything is sent.
    const std::string not_a_ca = (folder_ / "not-a-ca.pem").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the client opens it.
    std::ofstream(not_a_ca) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    std::string error;
    // The refusal comes from making the engine: no engine is returned, and the error names the
    // file.
    EXPECT_FALSE(TlsEngine::client({not_a_ca, "files.example"}, error));
    EXPECT_NE(error.find(not_a_ca), std::string::npos) << error;
}

// A key file others could read or swap is refused with the file and the reason, as any private
// key would be; the agent's own key as made passes.
TEST_F(TlsFixture, AnUnprotectedKeyIsRefusedInWords) {
    namespace fs = std::filesystem;
    // One key file and the folder it lies in. The reason is a piece of text that both
    // private_key_file_problem and the exception from load_agent_identity must contain; where it
    // is empty, the key must load.
    struct Case {
        const char* name;
        mode_t file_mode;
        mode_t folder_mode;
        uid_t owner;  // of the file; 0 is root, which may own it
        bool symlink;
        const char* reason;  // empty: taken
    };
    // Stands for a user other than the one running the test; the expected message in the table
    // repeats the number.
    const uid_t someone_else = 4242;
    // Reading by the group is accepted (0640) but writing is not (0620). A folder open to all
    // passes only with the sticky bit (01777), which keeps users from removing or renaming files
    // that others own there.
    const Case cases[] = {
        {"as made", 0600, 0700, 0, false, ""},
        {"readable by its group", 0640, 0700, 0, false, ""},
        {"readable by others", 0644, 0700, 0, false, "others may read it (mode 0644"},
        {"writable by its group", 0620, 0700, 0, false, "others may change it (mode 0620"},
        {"another user's", 0600, 0700, someone_else, false, "it belongs to user 4242"},
        {"a symbolic link", 0600, 0700, 0, true, "it is a symbolic link"},
        {"in a folder others may write", 0600, 0777, 0, false, "may be written by others (mode 0777"},
        {"in a sticky folder", 0600, 01777, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folder_ / "case";
        // Each case starts from an empty folder, so no key, link or mode is left over from the one
        // before.
        fs::remove_all(folder);
        fs::create_directory(folder);
        const fs::path key = folder / "key.pem";
        // For the link case the copy goes to real.pem and key.pem points at it, so the path under
        // test is the link itself.
        fs::copy_file(files_.key, c.symlink ? folder / "real.pem" : key);
        if (c.symlink) fs::create_symlink(folder / "real.pem", key);
        // chmod follows links, so the mode is set on the real file. Setting it outright also keeps
        // the umask from changing the modes in the table.
        ASSERT_EQ(::chmod((c.symlink ? folder / "real.pem" : key).c_str(), c.file_mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        // An owner of 0 leaves the file with whoever runs the test. Giving it to another user
        // needs privileges, and lchown acts on the path itself, not on a link's target.
        if (c.owner != 0 && ::lchown(key.c_str(), c.owner, c.owner) != 0) GTEST_SKIP() << "cannot give a file away";

        const std::string problem = private_key_file_problem(key.string());
        EXPECT_EQ(problem.empty(), *c.reason == '\0') << problem;
        // Searching for an empty reason finds it at position 0, so this line says nothing about
        // the accepted cases; the line above covers those.
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        AgentTlsSettings settings;
        settings.certificate_file = files_.certificate;
        settings.key_file = key.string();
        std::string made;
        if (*c.reason == '\0') {
            // The key is a copy of the fixture's and is paired with the fixture's certificate, so
            // an accepted case must give the same fingerprint.
            EXPECT_EQ(load_agent_identity(settings, "x", made)->fingerprint(), identity_->fingerprint());
            continue;
        }
        try {
            load_agent_identity(settings, "x", made);
            // Reached only when the load returned without throwing.
            ADD_FAILURE() << "the key was used";
        } catch (const std::runtime_error& refused) {
            const std::string words = refused.what();
            EXPECT_TRUE(words.starts_with("refusing the TLS key " + key.string() + ": ")) << words;
            EXPECT_NE(words.find(c.reason), std::string::npos) << words;
        }
    }
}

// --fingerprint reads the key the agent uses from the same folder, and never makes one.
TEST_F(TlsFixture, TheFingerprintIsReadNeverMade) {
    AgentTlsSettings settings;
    settings.state_folder = folder_.string();
    std::string made;
    // SetUp has already put a key into this folder, so the load finds it, leaves made empty and
    // gives the fingerprint that existing_key_fingerprint must repeat.
    const std::string logged = load_agent_identity(settings, "files.example", made)->fingerprint();
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(existing_key_fingerprint(settings), logged);

    const std::filesystem::path empty = folder_ / "empty";
    std::filesystem::create_directory(empty);
    settings.state_folder = empty.string();
    try {
        existing_key_fingerprint(settings);
        ADD_FAILURE() << "a fingerprint without a key";
    } catch (const std::runtime_error& none) {
        EXPECT_NE(std::string(none.what()).find("no TLS key in " + empty.string()), std::string::npos) << none.what();
    }
    // The error alone is not enough: the folder must still be empty after the failed look-up.
    EXPECT_TRUE(std::filesystem::is_empty(empty)) << "a key was made";
}

// Needs no valid key, so it does without the fixture and clears up its own folder. The same bad
// file is given as certificate and as key, and the error has to speak of the certificate.
TEST(TlsIdentity, AMalformedCertificateOrKeyIsAnErrorInWords) {
    char name[] = "varnel-tls-bad-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
    const std::string bad = (folder / "bad.pem").string();
    std::ofstream(bad) << "garbage\n";
    std::string error;
    EXPECT_FALSE(platform::TlsServerIdentity::load(bad, bad, error));
    EXPECT_NE(error.find("cannot read the TLS certificate"), std::string::npos) << error;
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace varnel::agent
