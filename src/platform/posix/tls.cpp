// The TLS engine on OpenSSL, over two memory buffers: whoever owns the socket moves the bytes.
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>

namespace varnel::platform {

namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The oldest error OpenSSL queued, in its own words, and the queue left empty for the next call.
std::string openssl_reason(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

SslCtxPtr new_context(const SSL_METHOD* method, std::string& error) {
    SslCtxPtr context(SSL_CTX_new(method));
    if (!context) {
        error = "cannot start TLS: " + openssl_reason("out of memory");
        return nullptr;
    }
    // TLS 1.3 where both ends have it; 1.2 is the floor, never anything older.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Partial writes would let a record be cut between two calls of write().
    SSL_CTX_clear_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    return context;
}

std::string fingerprint_of(X509* certificate) {
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate) : nullptr;
    if (!key) return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) return {};
    std::string text = tls_key_fingerprint(std::span(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return text;
}

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for ECDSA keys (ours) and RSA ones (an
// administrator's certificate).
constexpr const char* SERVER_TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool tls_available() { return true; }

std::string tls_key_fingerprint(std::span<const std::uint8_t> public_key_der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_length = 0;
    if (EVP_Digest(public_key_der.data(), public_key_der.size(), digest.data(), &digest_length, EVP_sha256(),
                   nullptr) != 1) {
        return {};
    }
    std::array<unsigned char, 4 * (EVP_MAX_MD_SIZE / 3 + 1) + 1> base64{};
    int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_length));
    // Written without padding, the way administrators are used to reading key fingerprints.
    while (length > 0 && base64[static_cast<std::size_t>(length - 1)] == '=') --length;
    return "SHA256:" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length));
}

// --- The server's identity ---

struct TlsServerIdentity::Native {
    SslCtxPtr context;
};

std::shared_ptr<TlsServerIdentity> TlsServerIdentity::load(const std::string& certificate_file,
                                                           const std::string& key_file, std::string& error) {
    SslCtxPtr context = new_context(TLS_server_method(), error);
    if (!context) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificate_file.c_str()) != 1) {
        error = "cannot read the TLS certificate " + certificate_file + ": " +
                openssl_reason("not a PEM certificate");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot read the TLS key " + key_file + ": " + openssl_reason("not a PEM private key");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        error = "the TLS key " + key_file + " does not belong to the certificate " + certificate_file;
        ERR_clear_error();
        return nullptr;
    }
    // TLS 1.2 with authenticated encryption and forward secrecy only: no CBC suite (padding
    // oracles), none with SHA-1. TLS 1.3's suites are all of that kind already.
    if (SSL_CTX_set_cipher_list(context.get(), SERVER_TLS12_SUITES) != 1) {
        error = "cannot start TLS: " + openssl_reason("no cipher suite left");
        return nullptr;
    }
    // No resumption in either version: clients never resume, and a ticket's key would be one
    // more secret whose theft opens recorded sessions. num_tickets covers TLS 1.3, NO_TICKET
    // TLS 1.2, and without the cache no session id is resumed either.
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);

    std::shared_ptr<TlsServerIdentity> identity(new TlsServerIdentity());
    identity->fingerprint_ = fingerprint_of(SSL_CTX_get0_certificate(context.get()));
    identity->native_ = std::make_unique<Native>(Native{std::move(context)});
    return identity;
}

TlsServerIdentity::~TlsServerIdentity() = default;

// --- The engine ---

struct TlsEngine::Native {
    SslCtxPtr own_context;  // a client's; a server's belongs to its identity
    SSL* ssl = nullptr;
    BIO* incoming = nullptr;  // owned by ssl
    BIO* outgoing = nullptr;  // owned by ssl
    ~Native() { SSL_free(ssl); }
};

namespace {

std::unique_ptr<TlsEngine::Native> new_native(SSL_CTX* context, std::string& error) {
    auto native = std::make_unique<TlsEngine::Native>();
    native->ssl = SSL_new(context);
    native->incoming = BIO_new(BIO_s_mem());
    native->outgoing = BIO_new(BIO_s_mem());
    if (!native->ssl || !native->incoming || !native->outgoing) {
        BIO_free(native->incoming);
        BIO_free(native->outgoing);
        error = "cannot start TLS: out of memory";
        return nullptr;
    }
    // A drained buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(native->incoming, -1);
    SSL_set_bio(native->ssl, native->incoming, native->outgoing);
    return native;
}

}  // namespace

std::unique_ptr<TlsEngine> TlsEngine::client(const TlsClientSettings& settings, std::string& error) {
    SslCtxPtr context = new_context(TLS_client_method(), error);
    if (!context) return nullptr;
    if (!settings.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(context.get(), settings.ca_file.c_str(), nullptr) != 1) {
            error = "cannot read the CA file " + settings.ca_file + ": " + openssl_reason("not a PEM certificate");
            return nullptr;
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        // The key is judged after the handshake, against the remembered one.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    auto native = new_native(context.get(), error);
    if (!native) return nullptr;
    if (!settings.ca_file.empty()) {
        SSL_set_hostflags(native->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(native->ssl, settings.host_name.c_str()) != 1) {
            error = "cannot check the host name " + settings.host_name;
            return nullptr;
        }
    }
    // The name goes along for servers that pick a certificate by it; never an address.
    if (!settings.host_name.empty() && settings.host_name.find_first_not_of("0123456789.") != std::string::npos &&
        settings.host_name.find(':') == std::string::npos) {
        SSL_set_tlsext_host_name(native->ssl, settings.host_name.c_str());
    }
    native->own_context = std::move(context);
    SSL_set_connect_state(native->ssl);
    std::unique_ptr<TlsEngine> engine(new TlsEngine(std::move(native)));
    engine->advance();  // the ClientHello
    return engine;
}

std::unique_ptr<TlsEngine> TlsEngine::server(const TlsServerIdentity& identity, std::string& error) {
    auto native = new_native(identity.native().context.get(), error);
    if (!native) return nullptr;
    SSL_set_accept_state(native->ssl);
    return std::unique_ptr<TlsEngine>(new TlsEngine(std::move(native)));
}

TlsEngine::TlsEngine(std::unique_ptr<Native> native) : native_(std::move(native)) {}

TlsEngine::~TlsEngine() = default;

void TlsEngine::fail(std::string why) {
    state_ = State::failed;
    if (error_.empty()) error_ = std::move(why);
}

void TlsEngine::advance() {
    if (state_ != State::handshaking) return;
    const int result = SSL_do_handshake(native_->ssl);
    if (result == 1) {
        state_ = State::established;
        return;
    }
    const int code = SSL_get_error(native_->ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return;
    }
    const long verify = SSL_get_verify_result(native_->ssl);
    if (verify != X509_V_OK) {
        ERR_clear_error();
        fail(std::string("TLS handshake failed: certificate not trusted: ") +
             X509_verify_cert_error_string(verify));
        return;
    }
    fail("TLS handshake failed: " + openssl_reason("the peer does not speak TLS"));
}

void TlsEngine::feed(std::span<const std::uint8_t> ciphertext) {
    if (state_ == State::failed || state_ == State::closed || ciphertext.empty()) return;
    if (BIO_write(native_->incoming, ciphertext.data(), static_cast<int>(ciphertext.size())) !=
        static_cast<int>(ciphertext.size())) {
        fail("TLS failed: out of memory");
        return;
    }
    advance();
}

void TlsEngine::read(std::vector<std::uint8_t>& plaintext) {
    if (state_ != State::established) return;
    // Left uninitialised: SSL_read writes what it returns, and this runs for every record.
    std::array<std::uint8_t, 16 * 1024> chunk;
    while (true) {
        const int count = SSL_read(native_->ssl, chunk.data(), static_cast<int>(chunk.size()));
        if (count > 0) {
            plaintext.insert(plaintext.end(), chunk.begin(), chunk.begin() + count);
            continue;
        }
        const int code = SSL_get_error(native_->ssl, count);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return;
        }
        if (code == SSL_ERROR_ZERO_RETURN) {
            state_ = State::closed;
            return;
        }
        fail("TLS failed: " + openssl_reason("bad record from the peer"));
        return;
    }
}

bool TlsEngine::write(std::span<const std::uint8_t> plaintext) {
    if (state_ != State::established) return false;
    if (plaintext.empty()) return true;
    const int count = SSL_write(native_->ssl, plaintext.data(), static_cast<int>(plaintext.size()));
    if (count == static_cast<int>(plaintext.size())) return true;
    fail("TLS failed: " + openssl_reason("cannot encrypt"));
    return false;
}

bool TlsEngine::has_output() const { return BIO_ctrl_pending(native_->outgoing) > 0; }

void TlsEngine::take_output(std::vector<std::uint8_t>& ciphertext) {
    const std::size_t pending = BIO_ctrl_pending(native_->outgoing);
    if (pending == 0) return;
    const std::size_t start = ciphertext.size();
    ciphertext.resize(start + pending);
    const int count = BIO_read(native_->outgoing, ciphertext.data() + start, static_cast<int>(pending));
    ciphertext.resize(start + static_cast<std::size_t>(count > 0 ? count : 0));
}

void TlsEngine::close() {
    if (state_ != State::established) return;
    SSL_shutdown(native_->ssl);
    ERR_clear_error();
    state_ = State::closed;
}

std::string TlsEngine::peer_fingerprint() const {
    X509* certificate = SSL_get0_peer_certificate(native_->ssl);
    return fingerprint_of(certificate);
}

std::string TlsEngine::protocol_version() const {
    return SSL_version(native_->ssl) == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2";
}

}  // namespace varnel::platform
