// Hostile peers for the abuse suite: raw clients from chosen 127.0.0.x addresses, servers run in a
// child process (so a test can limit its descriptors and read its CPU time and peak memory), and
// a capture of the log that an in-process server writes to standard error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/login_digest.h"
#include "protocol/message_framer.h"
#include "protocol/wire.h"

namespace varnel::agent::test {

using AbuseClock = std::chrono::steady_clock;

// Memory figures mean little under a sanitizer: freed memory waits in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

inline std::uint32_t loopback_host(int last_byte) { return 0x7F000000u | static_cast<std::uint32_t>(last_byte); }

// A client connection from `source` (host order) with bounded reads. It never answers by itself.
class RawPeer {
public:
    RawPeer(std::uint32_t source, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7F000001);
        to.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return connected_; }
    // The port the system gave this end.
    std::uint16_t local_port() const {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
        return ntohs(bound.sin_port);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends what the socket takes without blocking; returns how much that was.
    std::size_t send_some(const std::vector<std::uint8_t>& bytes) {
        const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        [[maybe_unused]] auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The next message; none when the connection ended (ended() then says so) or the bound passed.
    std::optional<protocol::Message> next(int timeout_ms) {
        const auto deadline = AbuseClock::now() + std::chrono::milliseconds(timeout_ms);
        while (messages_.empty() && !ended_) {
            const auto left = std::max<long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(deadline - AbuseClock::now()).count());
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                if (left == 0) return std::nullopt;
                continue;
            }
            std::uint8_t buffer[8192];
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) {
                ended_ = true;
                break;
            }
            framer_.feed(std::span(buffer, static_cast<std::size_t>(count)),
                         [this](protocol::Message m) { messages_.push_back(std::move(m)); });
        }
        if (messages_.empty()) return std::nullopt;
        auto message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    // True when the connection ends (after whatever it still carries) within the bound; with a
    // bound of 0, whether it has ended by now.
    bool wait_for_end(int timeout_ms) {
        const auto deadline = AbuseClock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            while (next(0)) {}
        } while (!ended_ && AbuseClock::now() < deadline && (next(20), true));
        return ended_;
    }
    bool ended() const { return ended_; }

    // Bytes as they come, past the message framer (TLS records are no packets): what arrives
    // within the bound, or nothing when the bound passed or the connection ended.
    std::vector<std::uint8_t> receive_raw(int timeout_ms) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) != 1) return {};
        std::vector<std::uint8_t> bytes(16 * 1024);
        const ssize_t count = ::recv(fd_, bytes.data(), bytes.size(), 0);
        if (count <= 0) {
            ended_ = true;
            return {};
        }
        bytes.resize(static_cast<std::size_t>(count));
        return bytes;
    }

    // True when nothing at all has arrived so far.
    bool nothing_arrived() {
        pollfd ready{fd_, POLLIN, 0};
        return messages_.empty() && !ended_ && ::poll(&ready, 1, 0) == 0;
    }

    // The challenge and the server information; the challenge, or none.
    std::optional<protocol::Message> take_greeting(int timeout_ms) {
        auto challenge = next(timeout_ms);
        if (!challenge || challenge->type != protocol::AUTH_CHALLENGE) return std::nullopt;
        auto info = next(timeout_ms);
        if (!info || info->type != protocol::SERVER_INFO) return std::nullopt;
        return challenge;
    }

    // A whole login; true when it was accepted.
    bool log_in(std::string_view password, int timeout_ms) {
        auto challenge = take_greeting(timeout_ms);
        if (!challenge) return false;
        send(protocol::build_auth_response(*protocol::login_digest(password, challenge->payload)));
        auto answer = next(timeout_ms);
        return answer && answer->type == protocol::AUTH_ACCEPTED;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    protocol::MessageFramer framer_;
    std::deque<protocol::Message> messages_;
};

// Standard error into a temporary file while it lives; text() reads what was written so far.
class LogCapture {
public:
    LogCapture() {
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~LogCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string all;
        char buffer[4096];
        for (off_t offset = 0;;) {
            const ssize_t count = ::pread(::fileno(file_), buffer, sizeof buffer, offset);
            if (count <= 0) break;
            all.append(buffer, static_cast<std::size_t>(count));
            offset += count;
        }
        return all;
    }
    // True when the log holds `needle` within the bound.
    bool wait_for(const std::string& needle, int timeout_ms) const {
        const auto deadline = AbuseClock::now() + std::chrono::milliseconds(timeout_ms);
        while (text().find(needle) == std::string::npos) {
            if (AbuseClock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// A server (AgentServer, RelayServer) built and run in a child process, stopped by SIGTERM as
// the real programs are. The child gets its limits before the server exists, and those of
// limit_built once it exists and before it runs (limits it cannot have seen coming). Killed
// and reaped when the object goes, if it still runs.
template <typename Server>
class ForkedServer {
public:
    template <typename Config>
    ForkedServer(Config config, const std::function<void()>& limit_child = [] {},
                 const std::function<void()>& limit_built = [] {}) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_fds[0]);
            run_child(std::move(config), limit_child, limit_built, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::uint16_t port = 0;
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 10000) == 1 && ::read(pipe_fds[0], &port, sizeof port) == sizeof port) port_ = port;
        ::close(pipe_fds[0]);
    }
    ~ForkedServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ForkedServer(const ForkedServer&) = delete;
    ForkedServer& operator=(const ForkedServer&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // User and system time the child has used so far.
    std::chrono::milliseconds cpu_time() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) ticks += std::stol(field);
        }
        return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
    }
    // The child's peak resident memory so far, in KiB.
    long peak_memory_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        }
        return -1;
    }

    // Sends SIGTERM and waits for the exit within the bound: how long that took, or none.
    std::optional<std::chrono::milliseconds> terminate(int bound_ms) {
        const auto start = AbuseClock::now();
        ::kill(pid_, SIGTERM);
        while (AbuseClock::now() - start < std::chrono::milliseconds(bound_ms)) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return std::chrono::ceil<std::chrono::milliseconds>(AbuseClock::now() - start);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

private:
    static inline Server* running_ = nullptr;
    static void stop_running(int) {
        if (running_) running_->stop();
    }

    template <typename Config>
    [[noreturn]] static void run_child(Config config, const std::function<void()>& limit_child,
                                       const std::function<void()>& limit_built, int port_fd) {
        limit_child();
        struct sigaction action{};
        action.sa_handler = stop_running;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        try {
            Server server(std::move(config));
            limit_built();
            running_ = &server;
            const std::uint16_t port = server.port();
            [[maybe_unused]] auto written = ::write(port_fd, &port, sizeof port);
            ::close(port_fd);
            server.run();
            running_ = nullptr;
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Lowers the open-file limit of the calling process.
inline void limit_descriptors(rlim_t count) {
    rlimit limit{count, count};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace varnel::agent::test
