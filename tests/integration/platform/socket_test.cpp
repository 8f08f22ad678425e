// Sockets against peers on loopback: exchange, refusal, large sends, resets, shutdown wake-ups.
#include "platform/socket.h"

#include "platform/thread.h"
#include "platform/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace varnel::platform {
namespace {

// Long enough for anything that must happen; a correct run never comes near it.
constexpr int BOUND_MS = 10000;

std::string test_name(std::string name) {
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One bounded read: false when nothing arrived within the bound, the peer closed, or it failed.
bool receive_some(Socket& socket, std::span<std::uint8_t> buffer, std::size_t& received) {
    bool readable = false;
    received = 0;
    if (socket.wait_readable(BOUND_MS, readable) != 0 || !readable) return false;
    return socket.receive(buffer, received) == 0 && received > 0;
}

// Reads until count bytes arrived or a bounded read gives up; returns what arrived.
std::string receive_text(Socket& socket, std::size_t count) {
    std::string text;
    std::uint8_t buffer[256];
    while (text.size() < count) {
        std::size_t received = 0;
        const std::size_t wanted = std::min(sizeof buffer, count - text.size());
        if (!receive_some(socket, {buffer, wanted}, received)) break;
        text.append(reinterpret_cast<const char*>(buffer), received);
    }
    return text;
}

bool wait_for_thread_end(Thread& thread) {
    Waitable* ended[] = {&thread.ended()};
    return wait_any_for(ended, BOUND_MS) == 0;
}

// A client connected to a freshly accepted server end, both on loopback.
struct LoopbackPair {
    Socket client;
    Socket server;
    std::uint32_t accepted_peer_address = 0;

    LoopbackPair() {
        Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
        EXPECT_TRUE(listener.valid()) << last_socket_error();
        client = Socket::open_tcp();
        // The kernel completes the handshake into the backlog, so connect returns before accept.
        EXPECT_EQ(client.connect_ipv4(ipv4_loopback, listener.local_port()), 0);
        server = listener.accept(&accepted_peer_address);
        EXPECT_TRUE(server.valid()) << last_socket_error();
    }
};

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once the thread sleeps in the kernel, which for the threads here means that it is blocked
// in the call under test. False when that cannot be seen (no such thread, no /proc).
bool wait_until_sleeping(pid_t thread_id) {
    const std::string stat_path = "/proc/self/task/" + std::to_string(thread_id) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(stat_path);
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size() &&
            line[name_end + 2] == 'S') {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

std::atomic<int> handled_signals{0};
void count_signal(int) { ++handled_signals; }

// Installs a SIGUSR1 handler without SA_RESTART, so the signal interrupts blocking calls with
// EINTR the way the console's resize signal does.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

    // Sends the signal and waits (bounded) until its handler has run.
    static bool interrupt(pid_t thread_id) {
        const int before = handled_signals;
        if (syscall(SYS_tgkill, getpid(), thread_id, SIGUSR1) != 0) return false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS);
        while (handled_signals == before) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    struct sigaction previous_ {};
};

TEST(Socket, ConnectsToALoopbackListenerAndExchangesBytes) {
    LoopbackPair pair;
    EXPECT_EQ(pair.accepted_peer_address, ipv4_loopback);
    EXPECT_NE(pair.client.local_port(), 0);

    ASSERT_EQ(pair.client.send_all(bytes_of("hello")), 0);
    EXPECT_EQ(receive_text(pair.server, 5), "hello");
    ASSERT_EQ(pair.server.send_all(bytes_of("welcome back")), 0);
    EXPECT_EQ(receive_text(pair.client, 12), "welcome back");
}

TEST(Socket, ConnectToAClosedLoopbackPortIsRefusedWith10061) {
    std::uint16_t closed_port;
    {
        Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
        ASSERT_TRUE(listener.valid());
        closed_port = listener.local_port();
    }
    Socket client = Socket::open_tcp();
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(client.connect_ipv4(ipv4_loopback, closed_port), socket_error::connection_refused);
    EXPECT_EQ(last_socket_error(), socket_error::connection_refused);
}

TEST(Socket, PeerCloseIsAnOrderlyEndAfterTheDataBeforeIt) {
    LoopbackPair pair;
    ASSERT_EQ(pair.server.send_all(bytes_of("last words")), 0);
    pair.server.close();

    EXPECT_EQ(receive_text(pair.client, 10), "last words");
    bool readable = false;
    ASSERT_EQ(pair.client.wait_readable(BOUND_MS, readable), 0);
    EXPECT_TRUE(readable);
    std::uint8_t byte;
    std::size_t received = 99;
    EXPECT_EQ(pair.client.receive({&byte, 1}, received), 0);
    EXPECT_EQ(received, 0u);
}

TEST(Socket, WaitReadableTimesOutEmptyThenSeesArrivingData) {
    LoopbackPair pair;
    bool readable = true;
    EXPECT_EQ(pair.client.wait_readable(20, readable), 0);
    EXPECT_FALSE(readable);
    EXPECT_EQ(pair.client.wait_readable(0, readable), 0);
    EXPECT_FALSE(readable);

    ASSERT_EQ(pair.server.send_all(bytes_of("x")), 0);
    EXPECT_EQ(pair.client.wait_readable(BOUND_MS, readable), 0);
    EXPECT_TRUE(readable);
    EXPECT_EQ(receive_text(pair.client, 1), "x");
}

TEST(Socket, PeerResetGives10054ToABlockedReceive) {
    LoopbackPair pair;
    std::atomic<pid_t> receiver_id{0};
    std::atomic<int> result{-1};
    Thread receiver = Thread::start([&] {
        receiver_id = current_thread_id();
        std::uint8_t buffer[16];
        std::size_t received = 0;
        result = pair.client.receive(buffer, received);
    });
    while (receiver_id == 0) std::this_thread::yield();
    wait_until_sleeping(receiver_id);

    pair.server.set_linger_reset();
    pair.server.close();
    ASSERT_TRUE(wait_for_thread_end(receiver));
    EXPECT_EQ(result, socket_error::connection_reset);
}

TEST(Socket, SendAfterOwnShutdownGives10058AndReceiveSeesTheEnd) {
    LoopbackPair pair;
    pair.client.shutdown_both();
    pair.client.shutdown_both();  // twice is harmless
    EXPECT_EQ(pair.client.send_all(bytes_of("late")), socket_error::shut_down);
    EXPECT_EQ(last_socket_error(), socket_error::shut_down);

    bool readable = false;
    ASSERT_EQ(pair.client.wait_readable(BOUND_MS, readable), 0);
    ASSERT_TRUE(readable);
    std::uint8_t byte;
    std::size_t received = 99;
    EXPECT_EQ(pair.client.receive({&byte, 1}, received), 0);
    EXPECT_EQ(received, 0u);
}

TEST(Socket, MoveAssignmentClosesTheSocketItReplaces) {
    LoopbackPair pair;
    Socket moved = std::move(pair.client);
    EXPECT_FALSE(pair.client.valid());
    ASSERT_EQ(moved.send_all(bytes_of("ok")), 0);
    EXPECT_EQ(receive_text(pair.server, 2), "ok");

    moved = Socket::open_tcp();  // the connection it held must end here, not leak
    bool readable = false;
    ASSERT_EQ(pair.server.wait_readable(BOUND_MS, readable), 0);
    ASSERT_TRUE(readable);
    std::uint8_t byte;
    std::size_t received = 99;
    EXPECT_EQ(pair.server.receive({&byte, 1}, received), 0);
    EXPECT_EQ(received, 0u);
}

// Every call on a socket that is already closed fails as "not a socket": the receiver's quiet
// end after the session has closed its socket.
struct ClosedSocketCase {
    const char* name;
    std::function<int(Socket&)> call;
};

const ClosedSocketCase CLOSED_SOCKET_CASES[] = {
    {"receive", [](Socket& s) {
         std::uint8_t byte;
         std::size_t received;
         return s.receive({&byte, 1}, received);
     }},
    {"wait_readable", [](Socket& s) {
         bool readable;
         return s.wait_readable(BOUND_MS, readable);
     }},
    {"send_all", [](Socket& s) { return s.send_all(bytes_of("x")); }},
    {"connect_ipv4", [](Socket& s) { return s.connect_ipv4(ipv4_loopback, 1); }},
};

class ClosedSocketTest : public ::testing::TestWithParam<ClosedSocketCase> {};

TEST_P(ClosedSocketTest, FailsWith10038) {
    Socket socket = Socket::open_tcp();
    ASSERT_TRUE(socket.valid());
    socket.close();
    EXPECT_FALSE(socket.valid());
    EXPECT_EQ(GetParam().call(socket), socket_error::not_a_socket);
    EXPECT_EQ(last_socket_error(), socket_error::not_a_socket);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedSocketTest, ::testing::ValuesIn(CLOSED_SOCKET_CASES),
                         [](const auto& info) { return test_name(info.param.name); });

// The receiver-thread pattern: one thread blocked on the socket, another ending the session.
enum class BlockedCall { receive, wait_readable, accept };

struct ShutdownWakeCase {
    const char* name;
    BlockedCall call;
};

const ShutdownWakeCase SHUTDOWN_WAKE_CASES[] = {
    {"blocked receive returns as an orderly end", BlockedCall::receive},
    {"blocked unlimited wait_readable reports readable", BlockedCall::wait_readable},
    {"blocked accept on a listener fails", BlockedCall::accept},
};

class ShutdownWakeTest : public ::testing::TestWithParam<ShutdownWakeCase> {};

TEST_P(ShutdownWakeTest, ShutdownFromAnotherThreadWakesTheBlockedCall) {
    LoopbackPair pair;
    Socket listener = Socket::listen_tcp(ipv4_loopback, 0, 1);
    ASSERT_TRUE(listener.valid());
    const BlockedCall call = GetParam().call;
    Socket& target = call == BlockedCall::accept ? listener : pair.client;

    std::atomic<pid_t> blocked_id{0};
    std::atomic<int> result{-1};
    std::atomic<bool> woke_as_expected{false};
    Thread blocked = Thread::start([&] {
        blocked_id = current_thread_id();
        std::uint8_t buffer[16];
        std::size_t received = 99;
        bool readable = false;
        switch (call) {
            case BlockedCall::receive:
                result = target.receive(buffer, received);
                woke_as_expected = received == 0;
                break;
            case BlockedCall::wait_readable:
                result = target.wait_readable(-1, readable);
                woke_as_expected = readable;
                break;
            case BlockedCall::accept:
                woke_as_expected = !target.accept().valid();
                result = 0;
                break;
        }
    });
    while (blocked_id == 0) std::this_thread::yield();
    wait_until_sleeping(blocked_id);

    target.shutdown_both();
    if (!wait_for_thread_end(blocked)) {
        ADD_FAILURE() << "the blocked call did not return";
        // Wake it the ordinary way, or the Thread's destructor would wait for ever.
        pair.server.close();
        Socket::open_tcp().connect_ipv4(ipv4_loopback, listener.local_port());
        return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(woke_as_expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ShutdownWakeTest, ::testing::ValuesIn(SHUTDOWN_WAKE_CASES),
                         [](const auto& info) { return test_name(info.param.name); });

// A signal landing on the receiver thread (the console's resize signal, say) must not end its
// wait with an error: the call waits on and still delivers what arrives afterwards.
struct InterruptedCallCase {
    const char* name;
    bool wait_first;  // wait_readable without limit, else receive directly
};

const InterruptedCallCase INTERRUPTED_CALL_CASES[] = {
    {"interrupted wait_readable waits on", true},
    {"interrupted receive waits on", false},
};

class InterruptedCallTest : public ::testing::TestWithParam<InterruptedCallCase> {};

TEST_P(InterruptedCallTest, SignalsDoNotEndTheWait) {
    InterruptingSignal signal_handler;
    LoopbackPair pair;
    std::atomic<pid_t> blocked_id{0};
    std::atomic<int> result{-1};
    std::atomic<bool> readable_reported{false};
    std::string arrived;
    Thread blocked = Thread::start([&] {
        blocked_id = current_thread_id();
        bool readable = false;
        if (GetParam().wait_first) {
            result = pair.client.wait_readable(-1, readable);
            readable_reported = readable;
        } else {
            std::uint8_t byte = 0;
            std::size_t received = 0;
            result = pair.client.receive({&byte, 1}, received);
            if (received == 1) arrived.assign(1, static_cast<char>(byte));
            readable_reported = true;
        }
    });
    while (blocked_id == 0) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) {
        wait_until_sleeping(blocked_id);
        if (!InterruptingSignal::interrupt(blocked_id)) break;
    }

    ASSERT_EQ(pair.server.send_all(bytes_of("k")), 0);
    ASSERT_TRUE(wait_for_thread_end(blocked));
    blocked.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(readable_reported);
    if (!GetParam().wait_first) {
        EXPECT_EQ(arrived, "k");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedCallTest, ::testing::ValuesIn(INTERRUPTED_CALL_CASES),
                         [](const auto& info) { return test_name(info.param.name); });

std::vector<std::uint8_t> numbered_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;  // not periodic in 256, so a lost block shows
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// More than loopback buffers hold (about 4 MB to 10 MB), so the sender blocks again and again on
// full buffers; each time it is blocked a signal cuts its send short, and only a loop that
// resumes exactly where the system stopped delivers the whole buffer in order.
TEST(Socket, LargeSendToASlowReaderArrivesWholeAndInOrderDespiteSignals) {
    InterruptingSignal signal_handler;
    LoopbackPair pair;
    const std::vector<std::uint8_t> sent = numbered_bytes(16u << 20);

    std::atomic<pid_t> sender_id{0};
    std::atomic<bool> sending_done{false};
    std::atomic<int> send_result{-1};
    std::thread sender([&] {
        sender_id = current_thread_id();
        send_result = pair.server.send_all(sent);
        sending_done = true;
        pair.server.shutdown_both();  // a short send must end the reader, not strand it
    });
    while (sender_id == 0) std::this_thread::yield();

    std::vector<std::uint8_t> arrived;
    arrived.reserve(sent.size());
    std::uint8_t bite[1000];
    bool peer_ended = false;
    while (arrived.size() < sent.size() && !peer_ended) {
        if (!sending_done && wait_until_sleeping(sender_id)) InterruptingSignal::interrupt(sender_id);
        const std::size_t round_end = arrived.size() + (256u << 10);
        while (arrived.size() < std::min(round_end, sent.size())) {
            std::size_t received = 0;
            if (!receive_some(pair.client, bite, received)) {
                peer_ended = true;
                break;
            }
            arrived.insert(arrived.end(), bite, bite + received);
        }
    }
    // A sender that resends or overshoots would block for ever on a reader that stopped; closing
    // turns that into a failed send instead of a hang.
    pair.client.close();
    sender.join();

    EXPECT_EQ(send_result, 0);
    ASSERT_EQ(arrived.size(), sent.size());
    EXPECT_TRUE(arrived == sent) << "bytes arrived out of order or changed";
}

// Numeric addresses in every form inet_addr takes, read into host byte order.
struct AddressCase {
    const char* name;
    const char* text;
    bool valid;
    std::uint32_t address;
};

const AddressCase ADDRESS_CASES[] = {
    {"dotted quad", "127.0.0.1", true, 0x7F000001},
    {"three parts fill the last two bytes", "10.1.258", true, 0x0A010102},
    {"two parts fill the last three bytes", "127.1", true, 0x7F000001},
    {"one part is the whole address", "2130706433", true, 0x7F000001},
    {"hexadecimal part", "0x7f.0.0.1", true, 0x7F000001},
    {"octal part", "010.0.0.1", true, 0x08000001},
    {"all ones is an address here", "255.255.255.255", true, 0xFFFFFFFF},
    {"part above 255", "256.0.0.1", false, 0},
    {"five parts", "1.2.3.4.5", false, 0},
    {"bad octal digit", "09.0.0.1", false, 0},
    {"host name", "localhost", false, 0},
    {"empty text", "", false, 0},
    {"trailing dot", "1.2.3.", false, 0},
};

class ParseAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseAddressTest, ReadsLikeInetAddr) {
    const AddressCase& c = GetParam();
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(parse_ipv4_address(c.text, address), c.valid);
    if (c.valid) {
        EXPECT_EQ(address, c.address);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseAddressTest, ::testing::ValuesIn(ADDRESS_CASES),
                         [](const auto& info) { return test_name(info.param.name); });

TEST(ParseAddress, EmbeddedNulIsRefusedNotCutShort) {
    std::uint32_t address = 0;
    EXPECT_FALSE(parse_ipv4_address(std::string_view("127.0.0.1\0junk", 14), address));
}

TEST(Resolve, LocalhostAndNumericNamesGiveLoopbackAddresses) {
    std::uint32_t address = 0;
    EXPECT_EQ(resolve_host_ipv4("localhost", address), 0);
    EXPECT_EQ(address, ipv4_loopback);
    EXPECT_EQ(resolve_host_ipv4("127.0.0.2", address), 0);
    EXPECT_EQ(address, 0x7F000002u);
}

TEST(Resolve, ServiceNamesComeFromTheServicesList) {
    if (access("/etc/services", R_OK) != 0) GTEST_SKIP() << "this system has no services list";
    std::uint16_t port = 0;
    EXPECT_EQ(resolve_service_port("telnet", "tcp", port), 0);
    EXPECT_EQ(port, 23);
    port = 7;
    EXPECT_EQ(resolve_service_port("no-such-service-here", "tcp", port), socket_error::no_data);
    EXPECT_EQ(port, 7) << "a failed lookup must leave the port alone";
    EXPECT_EQ(last_socket_error(), socket_error::no_data);
}

}  // namespace
}  // namespace varnel::platform
