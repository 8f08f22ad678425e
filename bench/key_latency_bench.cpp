// Key latency: from a byte written to varnel's terminal (a pty master) to its KEY packet reaching
// the peer over loopback, one key at a time; prints p50 and p99 in microseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int KEYS = 10000;
// The limit on each wait taken separately (the agent's port line, varnel's connection, the session
// start, every single key), not on the whole run.
constexpr auto BOUND = std::chrono::seconds(20);
// Reaches the agent through its environment and varnel as an argument; both must get the same
// value or no session starts.
constexpr const char* PASSWORD = "bench-secret";

// A process started with argv; killed and reaped at the end.
struct Child {
    pid_t pid = -1;
    ~Child() {
        // Zero and negative pids must not reach kill: 0 would signal the bench's own process group
        // and -1 every process it may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Takes argv by value because execv wants writable, null-terminated char pointers, which point
// into these strings. Runs in the forked child and never returns, so the parent's destructors,
// Child's among them, do not run there.
[[noreturn]] void exec_argv(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Binds with port 0, so the kernel picks a free port, and getsockname reads it back into port.
// Exits the process on failure.
int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Waits for readability within the bound; false when the bound passed.
bool readable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    // Hangup and error also count as readable, so the caller's next read or accept sees them; a
    // failed poll counts as a timeout.
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

// The agent's port, read from its "listening on 127.0.0.1:PORT" line on standard error.
std::optional<int> agent_port(int stderr_fd) {
    std::string output;
    const auto deadline = Clock::now() + BOUND;
    while (Clock::now() < deadline) {
        const auto marker = output.find("listening on 127.0.0.1:");
        // The newline is required because a read may end in the middle of the number. A missing
        // marker passes its npos on to end, which keeps the loop reading.
        const auto end = marker == std::string::npos ? marker : output.find('\n', marker);
        // The marker is 23 characters long: with it at 0 and the newline at 28, substr(23, 5) is a
        // five-digit port.
        if (end != std::string::npos) return std::stoi(output.substr(marker + 23, end - marker - 23));
        // Short waits let the deadline be checked again while the agent is silent.
        if (!readable(stderr_fd, std::chrono::milliseconds(100))) continue;
        char buffer[512];
        const ssize_t count = ::read(stderr_fd, buffer, sizeof buffer);
        if (count <= 0) return std::nullopt;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    // Without this, Nagle's algorithm could hold back a small packet until earlier data is
    // acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Between varnel and the agent: passes every byte on and notes when each KEY packet from the
// client has fully arrived.
struct Tap {
    std::mutex mutex;
    std::condition_variable changed;
    // Only grows, in order of arrival; guarded by mutex, as is session_started.
    std::vector<Clock::time_point> key_arrivals;
    bool session_started = false;
    std::atomic<bool> stop{false};
};

// Copies one direction until end of input or an error. With a tap it also cuts the stream into
// packets and stops on tap->stop; with a null tap only a closed or shut down socket ends it.
void pass_on(int from, int to, Tap* tap) {
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 65536> buffer;
    while (!tap || !tap->stop.load()) {
        if (!readable(from, std::chrono::milliseconds(200))) continue;
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count <= 0) break;
        // Taken before forwarding and before the lock, so neither adds to the measured latency.
        const auto arrived = Clock::now();
        for (ssize_t sent = 0; sent < count;) {
            const ssize_t n = ::write(to, buffer.data() + sent, static_cast<std::size_t>(count - sent));
            if (n <= 0) return;
            sent += n;
        }
        if (tap == nullptr) continue;
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + count);
        std::size_t at = 0;
        bool noted = false;
        std::lock_guard lock(tap->mutex);
        // TCP keeps no packet borders: one read may hold several packets, which then share a time,
        // or part of one, which waits in pending and gets the time of the read that completes it.
        while (pending.size() - at >= varnel::protocol::HEADER_SIZE) {
            const auto header = std::span<const std::uint8_t, varnel::protocol::HEADER_SIZE>(
                pending.data() + at, varnel::protocol::HEADER_SIZE);
            const varnel::protocol::Message message = varnel::protocol::parse_header(header);
            const std::size_t size = varnel::protocol::HEADER_SIZE + static_cast<std::size_t>(message.payload_length);
            if (pending.size() - at < size) break;
            if (message.type == varnel::protocol::KEY) tap->key_arrivals.push_back(arrived);
            if (message.type == varnel::protocol::SCREEN_START) tap->session_started = true;
            at += size;
            noted = true;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        if (noted) tap->changed.notify_all();
    }
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);

    int agent_stderr[2];
    if (::pipe2(agent_stderr, O_CLOEXEC) != 0) return 1;
    Child agent;
    agent.pid = ::fork();
    if (agent.pid == 0) {
        ::dup2(agent_stderr[1], STDERR_FILENO);
        ::setenv("VARNEL_PASSWORD", PASSWORD, 1);
        // A screen that swallows its keys, so no screen update competes with them.
        exec_argv({VARNEL_AGENT_BINARY, "--listen", "127.0.0.1:0", "--screen",
                   "Sink=stty raw -echo; exec cat > /dev/null"});
    }
    ::close(agent_stderr[1]);
    const auto port = agent_port(agent_stderr[0]);
    if (!port) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }

    std::uint16_t tap_port = 0;
    // Listening starts before varnel is forked, so its connection can queue until accept4.
    const int listener = listen_loopback(tap_port);

    Child client;
    int master = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    // The child's standard streams are the terminal side; the bench types keys and reads the
    // drawing through master.
    client.pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (client.pid == 0) {
        ::setenv("TERM", "xterm-256color", 1);
        exec_argv({VARNEL_BINARY, "127.0.0.1:" + std::to_string(tap_port), PASSWORD});
    }

    if (!readable(listener, BOUND)) {
        std::fprintf(stderr, "varnel did not connect\n");
        return 1;
    }
    const int from_client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(from_client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int to_agent = connect_loopback(*port);

    Tap tap;
    std::thread upstream(pass_on, from_client, to_agent, &tap);
    std::thread downstream([&] { pass_on(to_agent, from_client, nullptr); });
    // varnel's output is read and thrown away, so its drawing never blocks on a full pty.
    std::thread drain([&] {
        char buffer[65536];
        while (!tap.stop.load()) {
            if (readable(master, std::chrono::milliseconds(200)) && ::read(master, buffer, sizeof buffer) <= 0) break;
        }
    });

    std::vector<double> latencies;
    latencies.reserve(KEYS);
    {
        std::unique_lock lock(tap.mutex);
        // The predicate also covers a SCREEN_START noted before this wait began.
        if (!tap.changed.wait_for(lock, BOUND, [&] { return tap.session_started; })) {
            std::fprintf(stderr, "the session did not start\n");
            return 1;
        }
    }
    for (int i = 0; i < KEYS; ++i) {
        const char key = static_cast<char>('a' + i % 26);
        // Held from the count until wait_for releases it, so this key's arrival cannot be recorded
        // before the count is taken.
        std::unique_lock lock(tap.mutex);
        const std::size_t before = tap.key_arrivals.size();
        const auto written = Clock::now();
        if (::write(master, &key, 1) != 1) return 1;
        if (!tap.changed.wait_for(lock, BOUND, [&] { return tap.key_arrivals.size() > before; })) {
            std::fprintf(stderr, "key %d never arrived\n", i);
            return 1;
        }
        // Only one key is under way at a time, so the first entry past the old count belongs to
        // it.
        latencies.push_back(std::chrono::duration<double, std::micro>(tap.key_arrivals[before] - written).count());
    }

    // Set before the shutdowns, which wake both forwarders; drain notices the flag within about
    // 200 ms. All three are joined while tap still exists.
    tap.stop.store(true);
    ::shutdown(from_client, SHUT_RDWR);
    ::shutdown(to_agent, SHUT_RDWR);
    upstream.join();
    downstream.join();
    drain.join();

    std::sort(latencies.begin(), latencies.end());
    // Rounds the rank down: with 10000 samples, p50 is index 4999 and p99 index 9898. Needs the
    // sorted, non-empty vector.
    const auto percentile = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    std::printf("key latency over %d keys: p50 %.0f us, p99 %.0f us, max %.0f us\n", KEYS, percentile(0.50),
                percentile(0.99), latencies.back());
    return 0;
}
