// A scriptable server peer on loopback for the protocol tests, and a relay built on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace varnel::test {

// Long enough for anything that must happen; a correct run never comes near it.
inline constexpr int PEER_BOUND_MS = 10000;

inline constexpr std::uint32_t LOOPBACK_ADDRESS = 0x7F000001;  // 127.0.0.1, host byte order

// One packet as the peer saw it arrive, parsed from its own copy of the bytes.
struct RecordedPacket {
    std::uint32_t type = 0;
    std::uint32_t parameter = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> bytes;  // header and payload exactly as they came
};

// The bytes of one packet: big-endian header, then the payload. Written here rather than taken
// from the code under test, so that a fault there cannot hide itself.
std::vector<std::uint8_t> packet_bytes(std::uint32_t type, std::uint32_t parameter,
                                       std::span<const std::uint8_t> payload = {});
std::vector<std::uint8_t> text_bytes(std::string_view text);  // without a NUL

// Listens on 127.0.0.1 at a port the system picks and serves the first client that connects.
// Everything it does runs on a thread of its own, so a test can queue a whole exchange and then
// block in the client code under test. Queued actions are played in order once a client is
// connected; sending never blocks the test, however little the client reads.
class LoopbackServer {
public:
    using Reaction = std::function<void(LoopbackServer&, const RecordedPacket&)>;

    // On a port of the system's choosing, or on `port`, as the next server at the address that a
    // client connected to before (the earlier peer must be gone).
    explicit LoopbackServer(std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Actions. Any thread, before or after the client connects.
    void send_bytes(std::vector<std::uint8_t> bytes);
    void send_packet(std::uint32_t type, std::uint32_t parameter = 0,
                     std::vector<std::uint8_t> payload = {});
    // An orderly end of the peer's sending side once everything queued before has gone out. The
    // peer goes on recording what the client sends.
    void close();
    // Closes with linger 0, so the client sees a reset. Recording stops.
    void reset();
    // The first 3 bytes of a header, then close().
    void close_mid_header();
    // A header announcing 10 payload bytes, 4 of them, then close().
    void close_mid_payload();

    // Runs on the peer thread for every client packet of that type, after it is recorded. It may
    // queue actions. Register before the client connects.
    void when_received(std::uint32_t type, Reaction reaction);

    // Bounded waits; false when the bound passed first.
    bool wait_for_client(int timeout_ms = PEER_BOUND_MS);
    bool wait_for_packets(std::size_t count, int timeout_ms = PEER_BOUND_MS);
    // The client closed or reset its end.
    bool wait_for_client_end(int timeout_ms = PEER_BOUND_MS);
    // Every action queued so far has been played.
    bool wait_until_played(int timeout_ms = PEER_BOUND_MS);

    std::vector<RecordedPacket> packets() const;

private:
    struct Action {
        enum Kind { bytes, close, reset } kind;
        std::vector<std::uint8_t> data;
        std::size_t sent = 0;
    };

    void queue_action(Action action);
    void wake();
    void run();
    void accept_client();
    bool play_actions();  // false: the client is gone
    void read_from_client();
    void record(RecordedPacket packet);
    void end_client_reading();
    template <typename Condition>
    bool wait_until(int timeout_ms, Condition condition) const;

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int client_fd_ = -1;  // peer thread only
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> unparsed_;  // peer thread only

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Action> actions_;
    std::vector<RecordedPacket> packets_;
    std::map<std::uint32_t, Reaction> reactions_;
    bool client_connected_ = false;
    bool client_ended_ = false;
    bool stopping_ = false;

    std::thread thread_;
};

// A relay on loopback: greets every client with PROXY_READY, records the PROXY_CONNECT it gets
// and answers it the way the test chose.
class LoopbackRelay {
public:
    enum class Answer { close_connection, reset_connection, stay_silent, play_script };

    // With play_script, `script` is sent once PROXY_CONNECT arrives, as if from the server.
    explicit LoopbackRelay(Answer answer, std::vector<std::vector<std::uint8_t>> script = {});

    LoopbackServer& peer() { return peer_; }
    std::uint16_t port() const { return peer_.port(); }
    // The PROXY_CONNECT the relay received, waiting for it within the bound.
    std::optional<RecordedPacket> proxy_connect(int timeout_ms = PEER_BOUND_MS);

private:
    LoopbackServer peer_;
};

// Checks the condition until it holds or the bound passes; for states that no waitable shows.
bool eventually(const std::function<bool()>& condition, int timeout_ms = PEER_BOUND_MS);

// The number of descriptors this process has open, to show that nothing was left behind.
int open_descriptor_count();

// A loopback port that nothing listens on: bound by the system, then released.
std::uint16_t closed_loopback_port();

}  // namespace varnel::test
