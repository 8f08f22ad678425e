// A session's byte stream over a connected blocking socket: plain, or private through TLS. The
// receiver thread reads it while the main and pop-up threads send, as on a bare socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/socket.h"
#include "platform/tls.h"

namespace varnel::platform {

class Stream {
public:
    virtual ~Stream() = default;

    // As Socket::send_all: the whole of `bytes` reaches the peer in order, or a WinSock number.
    // Safe from several threads at once: one call's bytes are never split by another's.
    virtual int send_all(std::span<const std::uint8_t> bytes, int timeout_ms) = 0;
    // As Socket::receive: one read of whatever has arrived; received 0 with result 0 when the
    // peer closed in order. One thread at a time.
    virtual int receive(std::span<std::uint8_t> buffer, std::size_t& received) = 0;
    // Waits at most `timeout_ms` until receive would return at once: with bytes, the end, or a
    // failure. The receiving thread's call, as receive is.
    virtual int wait_readable(int timeout_ms, bool& readable) = 0;
    // Wakes a receive blocked in another thread; safe to call more than once.
    virtual void shutdown_both() = 0;

    virtual bool is_private() const = 0;
    // Why the last receive or send failed when the socket itself did not: a TLS fault, in words.
    virtual std::string fault() const { return {}; }

    // The socket underneath every layer, for what a stream does not wrap (closing).
    virtual Socket& socket() = 0;
};

// The bytes as they are.
std::unique_ptr<Stream> make_plain_stream(Socket socket);

// How a TLS handshake on a stream ended.
struct TlsHandshakeResult {
    std::unique_ptr<Stream> stream;  // null on failure
    std::string error;               // in words, on failure
    std::string peer_fingerprint;    // the server's key, on success
    std::string protocol_version;    // "TLS 1.3" or "TLS 1.2", on success
};

// Runs the client's handshake over `carrier`, waiting at most `timeout_ms` for the server, and
// returns the private stream on success, which then reads and writes through the carrier. The
// carrier may itself be private: a session through a relay that is a TLS end runs the server's
// TLS inside the relay's. Nothing else may read the carrier meanwhile.
TlsHandshakeResult start_tls_client(std::shared_ptr<Stream> carrier, const TlsClientSettings& settings,
                                    int timeout_ms);
// The same on a bare socket; on failure the socket stays where it was.
TlsHandshakeResult start_tls_client(Socket& socket, const TlsClientSettings& settings, int timeout_ms);

}  // namespace varnel::platform
