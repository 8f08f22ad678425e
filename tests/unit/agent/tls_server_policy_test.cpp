// What the agent's TLS end agrees to, seen from a client of the test's own making (OpenSSL in
// memory): TLS 1.2 with authenticated encryption only, and no session to resume, in either version.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/tls_keys.h"
#include "platform/tls.h"

namespace varnel::agent {
namespace {

using platform::TlsEngine;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};

// A client end of a chosen TLS version and suites, over memory buffers.
class RawClient {
public:
    RawClient(SSL_CTX* context, SSL_SESSION* resume) : ssl_(SSL_new(context)) {
        BIO* incoming = BIO_new(BIO_s_mem());
        BIO* outgoing = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(incoming, -1);
        SSL_set_bio(ssl_.get(), incoming, outgoing);
        incoming_ = incoming;
        outgoing_ = outgoing;
        if (resume) SSL_set_session(ssl_.get(), resume);
        SSL_set_connect_state(ssl_.get());
    }

    // Runs the handshake against the server, then reads what the server sends after it (where
    // a ticket would come). True when the handshake completed.
    bool handshake_with(TlsEngine& server) {
        for (int round = 0; round < 10; ++round) {
            const int done = SSL_do_handshake(ssl_.get());
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_ctrl_pending(outgoing_)));
            if (!bytes.empty()) BIO_read(outgoing_, bytes.data(), static_cast<int>(bytes.size()));
            server.feed(bytes);
            bytes.clear();
            server.take_output(bytes);
            if (!bytes.empty()) BIO_write(incoming_, bytes.data(), static_cast<int>(bytes.size()));
            if (done == 1 && bytes.empty()) break;
            if (server.state() == TlsEngine::State::failed) break;
        }
        if (SSL_is_init_finished(ssl_.get()) != 1) return false;
        char buffer[64];
        [[maybe_unused]] const int read = SSL_read(ssl_.get(), buffer, sizeof buffer);  // takes any ticket
        return true;
    }
    SSL* ssl() const { return ssl_.get(); }

private:
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* incoming_ = nullptr;  // owned by ssl_
    BIO* outgoing_ = nullptr;
};

class TlsServerPolicy : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "varnel-tls-policy-XXXXXX";
        folder_ = ::mkdtemp((std::filesystem::temp_directory_path() / name).string().data());
        bool created = false;
        const TlsKeyFiles files = ensure_tls_key_files(folder_.string(), "policy.example", created);
        std::string error;
        identity_ = platform::TlsServerIdentity::load(files.certificate, files.key, error);
        ASSERT_TRUE(identity_) << error;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::unique_ptr<TlsEngine> server() {
        std::string error;
        auto engine = TlsEngine::server(*identity_, error);
        EXPECT_TRUE(engine) << error;
        return engine;
    }
    // A client context for one version; `suites` (TLS 1.2 names) when given.
    static std::unique_ptr<SSL_CTX, SslFree> client_context(int version, const char* suites = nullptr) {
        std::unique_ptr<SSL_CTX, SslFree> context(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(context.get(), version);
        SSL_CTX_set_max_proto_version(context.get(), version);
        SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT);
        if (suites) SSL_CTX_set_cipher_list(context.get(), suites);
        return context;
    }

    std::filesystem::path folder_;
    std::shared_ptr<platform::TlsServerIdentity> identity_;
};

TEST_F(TlsServerPolicy, Tls12TakesAuthenticatedEncryptionOnly) {
    struct Case {
        const char* suites;
        bool agreed;
    };
    const Case cases[] = {
        {"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", false},  // CBC
        {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", false},        // CBC with SHA-1
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
    };
    for (const Case& c : cases) {
        auto context = client_context(TLS1_2_VERSION, c.suites);
        RawClient client(context.get(), nullptr);
        auto engine = server();
        EXPECT_EQ(client.handshake_with(*engine), c.agreed) << c.suites;
        EXPECT_EQ(engine->state() == TlsEngine::State::established, c.agreed) << c.suites << ": " << engine->error();
    }
}

// A client that kept its session from the first connection cannot resume it on the second:
// no ticket was issued, and no session id is remembered.
TEST_F(TlsServerPolicy, NoSessionIsResumedInEitherVersion) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        auto context = client_context(version);
        std::unique_ptr<SSL_SESSION, SslFree> kept;
        {
            RawClient first(context.get(), nullptr);
            auto engine = server();
            ASSERT_TRUE(first.handshake_with(*engine)) << engine->error();
            kept.reset(SSL_get1_session(first.ssl()));
            ASSERT_TRUE(kept);
            EXPECT_EQ(SSL_SESSION_has_ticket(kept.get()), 0) << "a session ticket was issued";
        }
        RawClient second(context.get(), kept.get());
        auto engine = server();
        ASSERT_TRUE(second.handshake_with(*engine)) << engine->error();
        EXPECT_EQ(SSL_session_reused(second.ssl()), 0) << "the session was resumed";
    }
}

}  // namespace
}  // namespace varnel::agent
