// TLS as a byte transformer: ciphertext in, plaintext out and back, with no socket of its own,
// so the same engine serves a blocking client, the agent's event loop and the relay's threads,
// and tests and the fuzzer drive it from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varnel::platform {

// Whether this build can speak TLS at all.
bool tls_available();

// What a client end checks of the server's certificate. With no CA file the handshake accepts
// any key and the caller judges the key by its fingerprint (remembered keys); with one, the chain
// must lead to that CA and the certificate must name `host_name`.
struct TlsClientSettings {
    std::string ca_file;
    std::string host_name;
};

// A loaded key and certificate for the server end, shared by every connection it accepts.
class TlsServerIdentity {
public:
    // Reads a PEM certificate and its PEM private key. Null with a reason in words on failure.
    static std::shared_ptr<TlsServerIdentity> load(const std::string& certificate_file,
                                                   const std::string& key_file, std::string& error);
    ~TlsServerIdentity();
    // "SHA256:" and the unpadded base64 digest of the certificate's public key.
    const std::string& fingerprint() const { return fingerprint_; }

    struct Native;
    Native& native() const { return *native_; }

private:
    TlsServerIdentity() = default;
    std::unique_ptr<Native> native_;
    std::string fingerprint_;
};

class TlsEngine {
public:
    enum class State { handshaking, established, closed, failed };

    static std::unique_ptr<TlsEngine> client(const TlsClientSettings& settings, std::string& error);
    static std::unique_ptr<TlsEngine> server(const TlsServerIdentity& identity, std::string& error);
    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    // Ciphertext as it came from the peer; the handshake advances as far as it can. Plaintext
    // that it completes waits for read().
    void feed(std::span<const std::uint8_t> ciphertext);
    // Appends the plaintext received so far. Only after the handshake.
    void read(std::vector<std::uint8_t>& plaintext);
    // Encrypts plaintext for the peer; the records wait for take_output(). Only after the
    // handshake. False when the engine has failed.
    bool write(std::span<const std::uint8_t> plaintext);
    // Ciphertext for the peer: handshake messages, records and alerts, in the order to send them.
    void take_output(std::vector<std::uint8_t>& ciphertext);
    bool has_output() const;
    // Sends the closing alert (see take_output).
    void close();

    State state() const { return state_; }
    // Why the engine failed, in words for the user.
    const std::string& error() const { return error_; }
    // The server's key as the client saw it, once established ("SHA256:...").
    std::string peer_fingerprint() const;
    // "TLS 1.3" or "TLS 1.2", once established.
    std::string protocol_version() const;

    struct Native;

private:
    explicit TlsEngine(std::unique_ptr<Native> native);
    void advance();
    void fail(std::string why);

    std::unique_ptr<Native> native_;
    State state_ = State::handshaking;
    std::string error_;
};

// Fingerprint text of a DER-encoded public key: "SHA256:" and the unpadded base64 of its digest.
std::string tls_key_fingerprint(std::span<const std::uint8_t> public_key_der);

}  // namespace varnel::platform
