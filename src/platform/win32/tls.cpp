// The TLS engine on the system's own provider (SSPI over Secure Channel), over two byte queues as
// on the other systems: whoever owns the socket moves the bytes. The client end only: varnel.exe
// serves nobody, so a server identity is refused in words.
#define SECURITY_WIN32
// The credentials structure that TLS 1.3 needs is declared only under this name.
#define SCHANNEL_USE_BLACKLISTS
#include "platform/tls.h"

#include <windows.h>
#include <bcrypt.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace varnel::platform {

namespace {

constexpr const char* NO_SERVER_END = "this build cannot be the TLS end of a server";

// What the client asks of every context: whole records, detected replays and reordering, buffers
// the provider allocates, and alerts when a handshake fails. The certificate is never judged by
// the system: a pinned key is judged by the caller, a CA file by this file.
constexpr ULONG REQUEST_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

constexpr DWORD ALLOWED_PROTOCOLS = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

// The SSL chain policy's "ignore an unknown root" check flag: the root is compared with the CA
// file's certificate here, since it is not in the system's store.
constexpr DWORD IGNORE_UNKNOWN_CA = 0x00000100;

// The words for the statuses a handshake or a record usually ends with, the same on every
// version of the system; the system's own text for the rest; the number always.
std::string reason(SECURITY_STATUS status) {
    char number[32];
    std::snprintf(number, sizeof number, " (0x%08lX)", static_cast<unsigned long>(status));
    switch (status) {
    case SEC_E_INTERNAL_ERROR: return std::string("the server's answer was refused") + number;
    case SEC_E_ILLEGAL_MESSAGE: return std::string("the server sent a malformed message") + number;
    case SEC_E_INVALID_TOKEN: return std::string("the server's answer is not TLS") + number;
    case SEC_E_ALGORITHM_MISMATCH: return std::string("no TLS version or cipher in common with the server") + number;
    case SEC_E_MESSAGE_ALTERED: return std::string("a record was altered on the way") + number;
    case SEC_E_DECRYPT_FAILURE: return std::string("a record cannot be decrypted") + number;
    case SEC_E_UNSUPPORTED_FUNCTION: return std::string("the server asked for what this system cannot do") + number;
    default: break;
    }
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(status), 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    if (length > 0) return std::string(text, length) + number;
    return std::string("error") + number;
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    }
    return result;
}

// A name goes along for servers that pick a certificate by it; never an address.
bool is_host_name(const std::string& host) {
    return !host.empty() && host.find_first_not_of("0123456789.") != std::string::npos &&
           host.find(':') == std::string::npos;
}

std::string base64_unpadded(std::span<const std::uint8_t> bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += ALPHABET[(group >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t group = bytes[i] << 16;
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8;
        text += ALPHABET[(group >> 18) & 63];
        text += ALPHABET[(group >> 12) & 63];
        text += ALPHABET[(group >> 6) & 63];
    }
    return text;
}

bool sha256(std::span<const std::uint8_t> input, std::array<std::uint8_t, 32>& digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // BCryptHashData takes a non-const pointer but only reads.
    const bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
                      BCryptHashData(hash, const_cast<PUCHAR>(input.data()), static_cast<ULONG>(input.size()), 0) >= 0 &&
                      BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}

// The fingerprint of a certificate's SubjectPublicKeyInfo, DER-encoded as the other systems hash it.
std::string fingerprint_of(PCCERT_CONTEXT certificate) {
    CERT_PUBLIC_KEY_INFO* key = &certificate->pCertInfo->SubjectPublicKeyInfo;
    DWORD length = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &length)) return {};
    std::vector<std::uint8_t> der(length);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, der.data(), &length)) return {};
    der.resize(length);
    return tls_key_fingerprint(der);
}

struct CertificateFree {
    void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct StoreClose {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The first PEM certificate of a file.
CertificatePtr load_ca_certificate(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file && !file.eof()) {
        error = "cannot read the CA file " + path;
        return nullptr;
    }
    const std::size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    const std::size_t end = text.find("-----END CERTIFICATE-----", begin);
    DWORD length = 0;
    std::vector<BYTE> der;
    if (begin != std::string::npos && end != std::string::npos) {
        const std::string pem = text.substr(begin, end + 25 - begin);
        if (CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                 &length, nullptr, nullptr)) {
            der.resize(length);
            if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                      der.data(), &length, nullptr, nullptr)) {
                der.clear();
            }
        }
    }
    PCCERT_CONTEXT certificate =
        der.empty() ? nullptr
                    : CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), length);
    if (certificate == nullptr) error = "cannot read the CA file " + path + ": not a PEM certificate";
    return CertificatePtr(certificate);
}

// Whether the server's chain leads to the CA and its certificate names the host; the reason in
// words when not.
std::string check_against_ca(PCCERT_CONTEXT server, PCCERT_CONTEXT ca, const std::string& host_name) {
    StorePtr extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra) return "cannot build the certificate chain";
    CertAddCertificateContextToStore(extra.get(), ca, CERT_STORE_ADD_ALWAYS, nullptr);
    // The intermediates the server sent came in the same store as its certificate.
    if (server->hCertStore != nullptr) {
        for (PCCERT_CONTEXT sent = CertEnumCertificatesInStore(server->hCertStore, nullptr); sent != nullptr;
             sent = CertEnumCertificatesInStore(server->hCertStore, sent)) {
            CertAddCertificateContextToStore(extra.get(), sent, CERT_STORE_ADD_ALWAYS, nullptr);
        }
    }
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &parameters, 0, nullptr, &built)) {
        return "cannot build the certificate chain";
    }
    ChainPtr chain(built);
    // Revocation is not looked up (no network here); a root outside the system's store is judged
    // below, by comparing it with the CA file's certificate.
    const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION;
    const DWORD status = chain->TrustStatus.dwErrorStatus & ~tolerated;
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
    if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
    if (status != 0) return "the certificate chain is not valid";
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    if (simple == nullptr || simple->cElement == 0) return "the certificate chain is empty";
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (root->cbCertEncoded != ca->cbCertEncoded ||
        std::memcmp(root->pbCertEncoded, ca->pbCertEncoded, ca->cbCertEncoded) != 0) {
        return "unable to get local issuer certificate";
    }

    std::wstring name = wide(host_name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = IGNORE_UNKNOWN_CA;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
        return "cannot check the certificate chain";
    }
    switch (verdict.dwError) {
    case 0: return {};
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "hostname mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "certificate has expired or is not yet valid";
    default: return reason(static_cast<SECURITY_STATUS>(verdict.dwError));
    }
}

// Credentials for the client end: TLS 1.2 and 1.3 where the system has them, never older, and no
// certificate judged by the system. The newer structure first, which TLS 1.3 needs; the older
// one where the system does not know it.
SECURITY_STATUS acquire_client_credentials(CredHandle& credentials) {
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = static_cast<DWORD>(~ALLOWED_PROTOCOLS);
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                  &current, nullptr, nullptr, &credentials, nullptr);
    if (status == SEC_E_OK) return status;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = ALLOWED_PROTOCOLS;
    older.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    status = AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                       &older, nullptr, nullptr, &credentials, nullptr);
    if (status == SEC_E_OK) return status;
    // A system without TLS 1.3 refuses to be asked for it.
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    return AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     &older, nullptr, nullptr, &credentials, nullptr);
}

// Moves the provider's output buffers to `out` and gives them back.
void take_tokens(SecBuffer* buffers, int count, std::vector<std::uint8_t>& out) {
    for (int i = 0; i < count; ++i) {
        if (buffers[i].pvBuffer == nullptr) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(buffers[i].pvBuffer);
        if (buffers[i].BufferType == SECBUFFER_TOKEN || buffers[i].BufferType == SECBUFFER_ALERT) {
            out.insert(out.end(), bytes, bytes + buffers[i].cbBuffer);
        }
        FreeContextBuffer(buffers[i].pvBuffer);
        buffers[i].pvBuffer = nullptr;
    }
}

// Whether the bytes start as a TLS record does: a known content type, protocol major version 3
// and a length a record may have. The provider would wait for the length that garbage seems to
// announce, so a peer that does not speak TLS is told apart here, as soon as five bytes are in.
bool looks_like_a_record(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return true;
    if (bytes[0] < 20 || bytes[0] > 24) return false;  // change_cipher_spec .. heartbeat
    if (bytes.size() >= 2 && bytes[1] != 3) return false;
    if (bytes.size() < 5) return true;
    const std::size_t length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
    return length <= 16 * 1024 + 2048;  // the largest ciphertext a record may carry
}

// Keeps only the last `extra` bytes of `bytes`: what the provider did not consume.
void keep_tail(std::vector<std::uint8_t>& bytes, std::size_t extra) {
    if (extra == 0 || extra > bytes.size()) {
        bytes.clear();
        return;
    }
    bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(extra));
}

}  // namespace

bool tls_available() { return true; }

std::string tls_key_fingerprint(std::span<const std::uint8_t> public_key_der) {
    std::array<std::uint8_t, 32> digest{};
    if (!sha256(public_key_der, digest)) return {};
    // Written without padding, the way administrators are used to reading key fingerprints.
    return "SHA256:" + base64_unpadded(digest);
}

// --- The server's identity: not in this build ---

struct TlsServerIdentity::Native {};

std::shared_ptr<TlsServerIdentity> TlsServerIdentity::load(const std::string&, const std::string&, std::string& error) {
    error = NO_SERVER_END;
    return nullptr;
}

TlsServerIdentity::~TlsServerIdentity() = default;

// --- The engine ---

struct TlsEngine::Native {
    CredHandle credentials{};
    bool have_credentials = false;
    CtxtHandle context{};
    bool have_context = false;
    std::wstring target;  // the server's name for SNI, or empty
    CertificatePtr ca;    // with a CA file: what the chain must lead to
    std::string host_name;
    // A post-handshake message (a key update, a ticket) is being read by the context.
    bool renegotiating = false;
    SecPkgContext_StreamSizes sizes{};
    std::vector<std::uint8_t> incoming;  // ciphertext not yet consumed
    std::vector<std::uint8_t> outgoing;  // ciphertext for the peer
    std::string peer_fingerprint;
    std::string protocol_version;

    ~Native() {
        if (have_context) DeleteSecurityContext(&context);
        if (have_credentials) FreeCredentialsHandle(&credentials);
    }

    // One call of the handshake on what has arrived; its output queued, its input consumed.
    SECURITY_STATUS step() {
        SecBuffer in[2] = {{static_cast<ULONG>(incoming.size()), SECBUFFER_TOKEN, incoming.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_description{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc out_description{SECBUFFER_VERSION, 2, out};
        ULONG attributes = 0;
        const bool first = !have_context;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &credentials, first ? nullptr : &context, target.empty() ? nullptr : target.data(), REQUEST_FLAGS, 0, 0,
            first ? nullptr : &in_description, 0, &context, &out_description, &attributes, nullptr);
        if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) have_context = true;
        take_tokens(out, 2, outgoing);
        if (status == SEC_E_INCOMPLETE_MESSAGE) return status;  // the input stays for more
        if (!first) keep_tail(incoming, in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0);
        return status;
    }
};

std::unique_ptr<TlsEngine> TlsEngine::client(const TlsClientSettings& settings, std::string& error) {
    auto native = std::make_unique<Native>();
    if (!settings.ca_file.empty()) {
        native->ca = load_ca_certificate(settings.ca_file, error);
        if (!native->ca) return nullptr;
        native->host_name = settings.host_name;
    }
    if (is_host_name(settings.host_name)) native->target = wide(settings.host_name);
    const SECURITY_STATUS status = acquire_client_credentials(native->credentials);
    if (status != SEC_E_OK) {
        error = "cannot start TLS: " + reason(status);
        return nullptr;
    }
    native->have_credentials = true;
    std::unique_ptr<TlsEngine> engine(new TlsEngine(std::move(native)));
    engine->advance();  // the ClientHello
    if (engine->state() == State::failed) {
        error = engine->error();
        return nullptr;
    }
    return engine;
}

std::unique_ptr<TlsEngine> TlsEngine::server(const TlsServerIdentity&, std::string& error) {
    error = NO_SERVER_END;
    return nullptr;
}

TlsEngine::TlsEngine(std::unique_ptr<Native> native) : native_(std::move(native)) {}

TlsEngine::~TlsEngine() = default;

void TlsEngine::fail(std::string why) {
    state_ = State::failed;
    if (error_.empty()) error_ = std::move(why);
}

void TlsEngine::advance() {
    Native& native = *native_;
    while (state_ == State::handshaking) {
        if (native.have_context && native.incoming.empty()) return;
        if (!looks_like_a_record(native.incoming)) {
            fail("TLS handshake failed: the peer does not speak TLS");
            return;
        }
        const SECURITY_STATUS status = native.step();
        if (status == SEC_E_INCOMPLETE_MESSAGE) return;
        if (status == SEC_I_CONTINUE_NEEDED) continue;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            fail("TLS handshake failed: the server asks for a client certificate");
            return;
        }
        if (status != SEC_E_OK) {
            fail("TLS handshake failed: " + reason(status));
            return;
        }
        break;
    }
    if (state_ != State::handshaking) return;

    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(&native.context, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
        (connection.dwProtocol & ALLOWED_PROTOCOLS) == 0) {
        fail("TLS handshake failed: the server's TLS is older than 1.2");
        return;
    }
    native.protocol_version = connection.dwProtocol & SP_PROT_TLS1_3_CLIENT ? "TLS 1.3" : "TLS 1.2";
    if (QueryContextAttributesW(&native.context, SECPKG_ATTR_STREAM_SIZES, &native.sizes) != SEC_E_OK) {
        fail("TLS handshake failed: no record sizes");
        return;
    }
    PCCERT_CONTEXT received = nullptr;
    if (QueryContextAttributesW(&native.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received) != SEC_E_OK ||
        received == nullptr) {
        fail("TLS handshake failed: the server sent no certificate");
        return;
    }
    const CertificatePtr certificate(received);
    native.peer_fingerprint = fingerprint_of(certificate.get());
    if (native.peer_fingerprint.empty()) {
        fail("TLS handshake failed: the server's key cannot be read");
        return;
    }
    if (native.ca) {
        const std::string why = check_against_ca(certificate.get(), native.ca.get(), native.host_name);
        if (!why.empty()) {
            fail("TLS handshake failed: certificate not trusted: " + why);
            return;
        }
    }
    state_ = State::established;
}

void TlsEngine::feed(std::span<const std::uint8_t> ciphertext) {
    if (state_ == State::failed || state_ == State::closed || ciphertext.empty()) return;
    native_->incoming.insert(native_->incoming.end(), ciphertext.begin(), ciphertext.end());
    advance();
}

void TlsEngine::read(std::vector<std::uint8_t>& plaintext) {
    Native& native = *native_;
    while (state_ == State::established && !native.incoming.empty()) {
        if (!looks_like_a_record(native.incoming)) {
            fail("TLS failed: bad record from the peer");
            return;
        }
        if (native.renegotiating) {
            const SECURITY_STATUS status = native.step();
            if (status == SEC_E_INCOMPLETE_MESSAGE) return;
            if (status == SEC_E_OK) {
                native.renegotiating = false;
                continue;
            }
            if (status == SEC_I_CONTINUE_NEEDED) continue;
            fail("TLS failed: " + reason(status));
            return;
        }
        SecBuffer buffers[4] = {{static_cast<ULONG>(native.incoming.size()), SECBUFFER_DATA, native.incoming.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = DecryptMessage(&native.context, &description, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) return;
        if (status == SEC_I_CONTEXT_EXPIRED) {
            state_ = State::closed;  // the peer's closing alert
            return;
        }
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
            fail("TLS failed: " + reason(status));
            return;
        }
        // Decrypted in place: the plaintext and the rest lie inside `incoming`.
        std::size_t extra = 0;
        for (const SecBuffer& buffer : buffers) {
            const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
            if (buffer.BufferType == SECBUFFER_DATA && bytes != nullptr) {
                plaintext.insert(plaintext.end(), bytes, bytes + buffer.cbBuffer);
            } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                extra = buffer.cbBuffer;
            }
        }
        keep_tail(native.incoming, extra);
        // A message of the handshake after it ended goes to the context, which may answer it.
        if (status == SEC_I_RENEGOTIATE) native.renegotiating = true;
    }
}

bool TlsEngine::write(std::span<const std::uint8_t> plaintext) {
    if (state_ != State::established) return false;
    Native& native = *native_;
    const SecPkgContext_StreamSizes& sizes = native.sizes;
    while (!plaintext.empty()) {
        const std::size_t chunk = std::min<std::size_t>(plaintext.size(), sizes.cbMaximumMessage);
        const std::size_t start = native.outgoing.size();
        native.outgoing.resize(start + sizes.cbHeader + chunk + sizes.cbTrailer);
        std::uint8_t* record = native.outgoing.data() + start;
        std::memcpy(record + sizes.cbHeader, plaintext.data(), chunk);
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                                {static_cast<ULONG>(chunk), SECBUFFER_DATA, record + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + chunk},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(&native.context, 0, &description, 0);
        if (status != SEC_E_OK) {
            native.outgoing.resize(start);
            fail("TLS failed: " + reason(status));
            return false;
        }
        // The header keeps its size; the trailer may come out shorter than its room.
        native.outgoing.resize(start + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        plaintext = plaintext.subspan(chunk);
    }
    return true;
}

bool TlsEngine::has_output() const { return !native_->outgoing.empty(); }

void TlsEngine::take_output(std::vector<std::uint8_t>& ciphertext) {
    ciphertext.insert(ciphertext.end(), native_->outgoing.begin(), native_->outgoing.end());
    native_->outgoing.clear();
}

void TlsEngine::close() {
    if (state_ != State::established) return;
    Native& native = *native_;
    DWORD token_type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof token_type, SECBUFFER_TOKEN, &token_type};
    SecBufferDesc description{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&native.context, &description) == SEC_E_OK) {
        // The closing alert comes out of the handshake call, with no input.
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        InitializeSecurityContextW(&native.credentials, &native.context, nullptr, REQUEST_FLAGS, 0, 0, nullptr, 0,
                                   &native.context, &out_description, &attributes, nullptr);
        take_tokens(&out, 1, native.outgoing);
    }
    state_ = State::closed;
}

std::string TlsEngine::peer_fingerprint() const { return native_->peer_fingerprint; }

std::string TlsEngine::protocol_version() const { return native_->protocol_version; }

}  // namespace varnel::platform
