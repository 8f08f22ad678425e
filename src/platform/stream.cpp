// The plain and the TLS stream. The TLS engine has no socket: this file moves its bytes.
#include "platform/stream.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/deadline.h"

namespace varnel::platform {

namespace {

class PlainStream final : public Stream {
public:
    explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}

    int send_all(std::span<const std::uint8_t> bytes, int timeout_ms) override {
        std::lock_guard lock(send_lock_);
        return socket_.send_all(bytes, timeout_ms);
    }
    int receive(std::span<std::uint8_t> buffer, std::size_t& received) override {
        return socket_.receive(buffer, received);
    }
    int wait_readable(int timeout_ms, bool& readable) override { return socket_.wait_readable(timeout_ms, readable); }
    void shutdown_both() override { socket_.shutdown_both(); }
    bool is_private() const override { return false; }
    Socket& socket() override { return socket_; }

private:
    Socket socket_;
    std::mutex send_lock_;
};

constexpr std::size_t CIPHERTEXT_CHUNK = 16 * 1024 + 512;  // bytes: one whole record and then some

// The engine is shared by the receiving thread and the sending ones, so every use of it is under
// `engine_lock_`, and so is the carrier's send of what it produced: records must leave in the
// order the engine made them. The receiving thread waits on the carrier without the lock. A
// stream inside another takes its own lock before the carrier's, never the other way round.
class TlsStream final : public Stream {
public:
    TlsStream(std::shared_ptr<Stream> carrier, std::unique_ptr<TlsEngine> engine)
        : carrier_(std::move(carrier)), engine_(std::move(engine)) {}

    int send_all(std::span<const std::uint8_t> bytes, int timeout_ms) override {
        std::lock_guard lock(engine_lock_);
        if (!engine_->write(bytes)) return failed(socket_error::connection_aborted);
        return flush(timeout_ms);
    }

    int receive(std::span<std::uint8_t> buffer, std::size_t& received) override {
        received = 0;
        while (plaintext_.empty() && !closed_) {
            if (pending_failure_ != 0) return std::exchange(pending_failure_, 0);
            if (take_plaintext()) break;
            if (const int code = pump(); code != 0) return code;
        }
        received = std::min(buffer.size(), plaintext_.size() - plaintext_read_);
        std::copy_n(plaintext_.begin() + static_cast<std::ptrdiff_t>(plaintext_read_), received, buffer.begin());
        plaintext_read_ += received;
        if (plaintext_read_ == plaintext_.size()) {
            plaintext_.clear();
            plaintext_read_ = 0;
        }
        return 0;
    }

    // Readable only once a whole record has come: a peer that sends half of one and stops keeps
    // the waiter to its time limit, not longer. What the carrier brought is kept for receive.
    int wait_readable(int timeout_ms, bool& readable) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        readable = true;
        while (plaintext_.empty() && !closed_ && pending_failure_ == 0) {
            if (take_plaintext()) break;
            bool carrier_readable = false;
            if (const int code = carrier_->wait_readable(milliseconds_until(deadline), carrier_readable); code != 0) {
                return code;
            }
            if (!carrier_readable) {
                readable = false;
                return 0;
            }
            pending_failure_ = pump();
        }
        return 0;
    }

    void shutdown_both() override { carrier_->shutdown_both(); }
    bool is_private() const override { return true; }
    std::string fault() const override {
        std::lock_guard lock(engine_lock_);
        if (!engine_->error().empty()) return engine_->error();
        return carrier_->fault();
    }
    Socket& socket() override { return carrier_->socket(); }

private:
    int failed(int code) { return record_socket_error(code); }

    // Plaintext the engine completed already (records that came with the end of the handshake,
    // or with an earlier read); true when there was some.
    bool take_plaintext() {
        std::lock_guard lock(engine_lock_);
        engine_->read(plaintext_);
        return !plaintext_.empty();
    }

    // One read from the carrier, given to the engine. 0, or the failure to report.
    int pump() {
        std::size_t count = 0;
        const int code = carrier_->receive(ciphertext_, count);
        if (code != 0) return code;
        std::lock_guard lock(engine_lock_);
        if (count == 0) {
            // A TLS peer ends with an alert; a bare close may be a cut made by someone else,
            // but nothing is lost that the session would have kept: it ends either way.
            closed_ = true;
            return 0;
        }
        engine_->feed(std::span(ciphertext_.data(), count));
        engine_->read(plaintext_);
        // Alerts and key updates go back at once; the peer may wait for them.
        if (engine_->has_output()) flush(-1);
        if (engine_->state() == TlsEngine::State::failed) return failed(socket_error::connection_aborted);
        if (engine_->state() == TlsEngine::State::closed) closed_ = true;
        return 0;
    }

    // Sends what the engine produced. Called with engine_lock_ held.
    int flush(int timeout_ms) {
        outgoing_.clear();
        engine_->take_output(outgoing_);
        if (outgoing_.empty()) return 0;
        return carrier_->send_all(outgoing_, timeout_ms);
    }

    std::shared_ptr<Stream> carrier_;
    std::unique_ptr<TlsEngine> engine_;
    mutable std::mutex engine_lock_;
    std::vector<std::uint8_t> outgoing_;  // under engine_lock_
    // The receiving thread's alone.
    std::vector<std::uint8_t> ciphertext_ = std::vector<std::uint8_t>(CIPHERTEXT_CHUNK);
    std::vector<std::uint8_t> plaintext_;
    std::size_t plaintext_read_ = 0;
    bool closed_ = false;
    int pending_failure_ = 0;  // met while waiting; the next receive reports it
};

}  // namespace

std::unique_ptr<Stream> make_plain_stream(Socket socket) { return std::make_unique<PlainStream>(std::move(socket)); }

TlsHandshakeResult start_tls_client(std::shared_ptr<Stream> carrier, const TlsClientSettings& settings,
                                    int timeout_ms) {
    TlsHandshakeResult result;
    std::unique_ptr<TlsEngine> engine = TlsEngine::client(settings, result.error);
    if (!engine) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::uint8_t> bytes(CIPHERTEXT_CHUNK);
    while (true) {
        std::vector<std::uint8_t> outgoing;
        engine->take_output(outgoing);
        if (!outgoing.empty() && carrier->send_all(outgoing, timeout_ms) != 0) {
            result.error = "TLS handshake failed: the connection broke";
            return result;
        }
        if (engine->state() == TlsEngine::State::established) break;
        if (engine->state() != TlsEngine::State::handshaking) {
            result.error = engine->error().empty() ? "TLS handshake failed" : engine->error();
            return result;
        }
        bool readable = false;
        const int left = milliseconds_until(deadline);
        if (left == 0 || carrier->wait_readable(left, readable) != 0 || !readable) {
            result.error = readable ? "TLS handshake failed: the connection broke"
                                    : "TLS handshake failed: the server did not answer in time";
            return result;
        }
        std::size_t count = 0;
        if (carrier->receive(bytes, count) != 0 || count == 0) {
            result.error = "TLS handshake failed: the server closed the connection";
            return result;
        }
        engine->feed(std::span(bytes.data(), count));
    }
    result.peer_fingerprint = engine->peer_fingerprint();
    result.protocol_version = engine->protocol_version();
    result.stream = std::make_unique<TlsStream>(std::move(carrier), std::move(engine));
    return result;
}

TlsHandshakeResult start_tls_client(Socket& socket, const TlsClientSettings& settings, int timeout_ms) {
    std::shared_ptr<Stream> carrier = make_plain_stream(std::move(socket));
    TlsHandshakeResult result = start_tls_client(carrier, settings, timeout_ms);
    if (!result.stream) socket = std::move(carrier->socket());
    return result;
}

}  // namespace varnel::platform
