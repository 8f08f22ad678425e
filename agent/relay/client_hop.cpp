// The client's hop: the first header judged, TLS with the relay's key, and the pipe inside it.
#include "agent/relay/client_hop.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "agent/common/agent_log.h"
#include "protocol/relay_refusal.h"
#include "protocol/tls_offer.h"

namespace varnel::agent {

namespace {

using platform::Socket;
using platform::SocketWait;
using platform::TlsEngine;

// Deals with a relay client from its first byte. ClientHop::read_request() reads a header and has
// judge_first_header() rule on it; after a TLS_START it runs handshake() and judges a second
// header inside TLS, then reads the request's payload. Each of these waits ends at the same
// deadline_ or when stop_ fires, and a failure leaves its reason in `why`. tell_refusal() answers
// a client that is turned away, while forward_through_tls() carries the traffic of an accepted
// one, with two threads sharing one TLS engine.
constexpr std::size_t MAX_HOST_TEXT = 255;  // bytes before the NUL
constexpr std::size_t CHUNK = 16 * 1024;    // one read; its plaintext is never more than this

}  // namespace

// Rules on the header alone, before any payload is read, so a bad length is turned down without
// waiting for the bytes it promises.
FirstHeader judge_first_header(std::span<const std::uint8_t, protocol::HEADER_SIZE> header, RelayTls mode,
                               bool inside_tls) {
    const protocol::Message message = protocol::parse_header(header);
    const auto length = static_cast<std::size_t>(message.payload_length);
    if (message.type == protocol::TLS_START) {
        if (mode == RelayTls::off || inside_tls) return {FirstHeader::Step::refuse, 0, "TLS_START not offered"};
        if (length != 0) return {FirstHeader::Step::refuse, 0, "malformed TLS_START"};
        return {FirstHeader::Step::start_tls, 0, nullptr};
    }
    // The host, its NUL and at most the question of why a refusal happened.
    if (message.type != protocol::PROXY_CONNECT || length == 0 ||
        length > MAX_HOST_TEXT + 1 + protocol::REASON_WANTED.size()) {
        return {FirstHeader::Step::refuse, 0, "malformed connect request"};
    }
    // Inside TLS this no longer applies, which is how a required mode still accepts the connect
    // request that follows the handshake.
    if (mode == RelayTls::required && !inside_tls) {
        return {FirstHeader::Step::refuse, 0, "a connect request in the clear, and TLS is required"};
    }
    return {FirstHeader::Step::connect, length, nullptr};
}

std::optional<protocol::ProxyConnectRequest> ClientHop::read_request(const platform::TlsServerIdentity* identity,
                                                                     bool tls_required, std::string& why) {
    const RelayTls mode = identity == nullptr ? RelayTls::off : tls_required ? RelayTls::required : RelayTls::on;
    std::array<std::uint8_t, protocol::HEADER_SIZE> header{};
    if (!read_exact(header, why)) return std::nullopt;
    FirstHeader first = judge_first_header(header, mode, false);
    if (first.step == FirstHeader::Step::start_tls) {
        if (!handshake(*identity, why) || !read_exact(header, why)) return std::nullopt;
        // Passing true makes a second TLS_START a refusal, so TLS cannot be started within TLS.
        first = judge_first_header(header, mode, true);
    }
    if (first.step != FirstHeader::Step::connect) {
        why = first.why;
        return std::nullopt;
    }
    protocol::Message message = protocol::parse_header(header);
    // The judge has already bounded this length, so the client cannot make the relay allocate
    // whatever its header claims.
    message.payload.resize(first.payload_length);
    if (!read_exact(message.payload, why)) {
        // In the clear read_exact() has just this one reason, which would mislead once the header
        // has arrived. Reasons from inside TLS are kept.
        if (why == "no connect request in time") why = "connect request cut short";
        return std::nullopt;
    }
    std::optional<protocol::ProxyConnectRequest> request = protocol::parse_proxy_connect(message);
    if (!request) {
        why = "connect request without a host";
    } else if (request->host.size() > MAX_HOST_TEXT) {
        // The payload limit leaves room for the question after the host, so a host of more than
        // 255 bytes could fit in it and is caught here.
        why = "malformed connect request";
        request.reset();
    } else {
        request->wants_reason = protocol::asks_for_refusal_reason(message);
    }
    return request;
}

void ClientHop::tell_refusal(const std::string& reason, Clock::duration wait) {
    const std::vector<std::uint8_t> refused = protocol::build_proxy_refused(reason);
    std::vector<std::uint8_t> bytes = refused;
    if (tls_) {
        bytes.clear();
        // The refusal can only be encrypted once the handshake is done. Before that, just what the
        // engine still holds, such as an alert, is sent.
        if (tls_->state() == TlsEngine::State::established && tls_->write(refused)) tls_->close();
        tls_->take_output(bytes);
    }
    // The wait counts from now, because deadline_ may be the very thing that ran out.
    if (!bytes.empty()) client_.send_all_until(bytes, &stop_, Clock::now() + wait);
}

// Exactly `out.size()` bytes, no more: what follows belongs to the target.
bool ClientHop::read_exact(std::span<std::uint8_t> out, std::string& why) {
    // In the clear the socket is asked for no more than the bytes still missing, so the rest stays
    // unread in it.
    if (!tls_) {
        std::size_t filled = 0;
        while (filled < out.size()) {
            std::size_t received = 0;
            if (client_.receive_until(out.subspan(filled), received, &stop_, deadline_) != SocketWait::ready ||
                received == 0) {
                why = "no connect request in time";
                return false;
            }
            filled += received;
        }
        return true;
    }
    std::vector<std::uint8_t> ciphertext;
    // A TLS record may carry more than was asked for; the surplus stays in plaintext_ and serves
    // the next call first.
    while (plaintext_.size() < out.size()) {
        if (!receive_some(ciphertext, why)) return false;
        tls_->feed(ciphertext);
        tls_->read(plaintext_);
        if (!flush(why)) return false;
        // The state matters only while bytes are missing: a client that sends its whole request
        // and closes at once is still heard.
        if (plaintext_.size() < out.size() && tls_->state() != TlsEngine::State::established) {
            why = tls_->state() == TlsEngine::State::failed ? "TLS failed: " + tls_->error()
                                                            : "the client closed TLS before its connect request";
            return false;
        }
    }
    std::copy_n(plaintext_.begin(), out.size(), out.begin());
    plaintext_.erase(plaintext_.begin(), plaintext_.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return true;
}

bool ClientHop::handshake(const platform::TlsServerIdentity& identity, std::string& why) {
    std::string error;
    tls_ = TlsEngine::server(identity, error);
    if (!tls_) {
        why = "cannot start TLS: " + error;
        return false;
    }
    std::vector<std::uint8_t> ciphertext;
    while (true) {
        // Flushing comes before the state is looked at, so the last handshake message or a
        // failure's alert leaves before the function returns.
        if (!flush(why)) return false;
        if (tls_->state() == TlsEngine::State::established) return true;
        if (tls_->state() != TlsEngine::State::handshaking) {
            why = "TLS handshake failed: " + (tls_->error().empty() ? std::string("the client closed") : tls_->error());
            return false;
        }
        if (!receive_some(ciphertext, why)) {
            why = "TLS handshake failed: " + why;
            return false;
        }
        tls_->feed(ciphertext);
        // The client may send its request right behind its last handshake message; what is
        // decrypted here waits in plaintext_ for read_exact().
        tls_->read(plaintext_);
    }
}

// Sends what the engine has for the client: handshake messages, alerts and records.
bool ClientHop::flush(std::string& why) {
    if (!tls_->has_output()) return true;
    std::vector<std::uint8_t> ciphertext;
    tls_->take_output(ciphertext);
    if (client_.send_all_until(ciphertext, &stop_, deadline_) == SocketWait::ready) return true;
    why = "the client took nothing in time";
    return false;
}

bool ClientHop::receive_some(std::vector<std::uint8_t>& into, std::string& why) {
    // The last call shrank the buffer to what had arrived, so it is brought back to full size
    // before each read.
    into.resize(CHUNK);
    std::size_t received = 0;
    if (client_.receive_until(into, received, &stop_, deadline_) != SocketWait::ready || received == 0) {
        why = received == 0 ? "the client left or took too long" : "the connection failed";
        return false;
    }
    into.resize(received);
    return true;
}

// The calling thread carries client to target and a second one carries target to client. It
// returns when both directions have ended, except when the first bytes cannot be passed on or the
// thread cannot start.
void forward_through_tls(Socket& client, Socket& server, TlsEngine& tls, std::vector<std::uint8_t> early,
                         platform::Waitable& stop, const std::string& name, ClientHeaderGuard& guard) {
    // The engine is one state for both directions; records leave in the order it made them, so
    // whoever takes its output holds the sending side until they are sent.
    std::mutex engine_lock;
    std::mutex send_lock;
    // Shutting both sockets down also wakes the other thread from a blocked receive, which the
    // final join() depends on.
    const auto fail = [&] {
        client.shutdown_both();
        server.shutdown_both();
    };
    const auto log_failure = [&] { log_line(name + " TLS failed: " + tls.error()); };
    // Takes the engine's output with `engine` held and sends it after letting the engine go.
    const auto send_output = [&](std::unique_lock<std::mutex>& engine) {
        std::vector<std::uint8_t> ciphertext;
        tls.take_output(ciphertext);
        // The sending lock is taken before the engine is let go. The other way round, the other
        // thread could send later records first, and the client would reject them, as TLS numbers
        // its records. On return the engine is unlocked.
        std::lock_guard sending(send_lock);
        engine.unlock();
        return ciphertext.empty() || client.send_all_until(ciphertext, &stop, platform::no_socket_deadline) ==
                                         SocketWait::ready;
    };
    const auto replies = [&] {
        std::vector<std::uint8_t> buffer(CHUNK);
        while (true) {
            std::size_t received = 0;
            if (server.receive_until(buffer, received, &stop, platform::no_socket_deadline) != SocketWait::ready) {
                return fail();
            }
            std::unique_lock engine(engine_lock);
            // The target has finished: the client gets the closing alert and then the end of the
            // stream, while its own direction stays open.
            if (received == 0) {
                tls.close();
            } else if (!tls.write(std::span<const std::uint8_t>(buffer.data(), received))) {
                engine.unlock();
                log_failure();
                return fail();
            }
            if (!send_output(engine)) return fail();
            if (received == 0) return client.shutdown_send();
        }
    };
    std::vector<std::uint8_t> passed;
    // The client's plaintext for the target, once the guard has seen it; false to end both sides.
    const auto pass_on = [&](std::span<const std::uint8_t> plaintext) {
        if (plaintext.empty()) return true;
        if (guard.take(plaintext, passed) == ClientHeaderGuard::Verdict::forged) return false;
        // An empty result is not an error; there is simply nothing to send this time.
        return passed.empty() || server.send_all_until(passed, &stop, platform::no_socket_deadline) == SocketWait::ready;
    };
    // These bytes came in before this function was called, so they must reach the target ahead of
    // anything read below.
    if (!pass_on(early)) return fail();
    std::thread replying;
    try {
        replying = std::thread(replies);
    } catch (const std::system_error&) {
        log_line("cannot start a thread: connection closed");
        return;
    }
    std::vector<std::uint8_t> ciphertext(CHUNK);
    std::vector<std::uint8_t> plaintext;
    while (true) {
        std::size_t received = 0;
        ciphertext.resize(CHUNK);
        if (client.receive_until(ciphertext, received, &stop, platform::no_socket_deadline) != SocketWait::ready) {
            fail();
            break;
        }
        if (received == 0) {  // gone without the closing alert: the same end for the target
            server.shutdown_send();
            break;
        }
        ciphertext.resize(received);
        std::unique_lock engine(engine_lock);
        tls.feed(ciphertext);
        plaintext.clear();
        tls.read(plaintext);
        // Read while the engine is still locked, because send_output() lets it go and the other
        // thread may then change it.
        const TlsEngine::State state = tls.state();
        if (state == TlsEngine::State::failed) {
            engine.unlock();
            log_failure();
            fail();
            break;
        }
        // Needed even though this side only reads, since feeding the engine can produce records of
        // its own, such as an answer to a key update.
        if (!send_output(engine)) {
            fail();
            break;
        }
        // Runs without the engine lock, so a slow target does not hold up replies. It comes before
        // the check for a closed state, so plaintext that arrived along with the closing alert is
        // still delivered.
        if (!pass_on(plaintext)) {
            fail();
            break;
        }
        if (state == TlsEngine::State::closed) {
            server.shutdown_send();
            break;
        }
    }
    // Each way out of the loop leads here, because the other thread uses this function's locals.
    // After a half-close this waits until the target's replies end.
    replying.join();
}

}  // namespace varnel::agent
