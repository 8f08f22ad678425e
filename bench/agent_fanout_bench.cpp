// Agent fan-out: CPU time of varnel-agent's thread per update delivered, with 1, 10 and 100
// clients watching one busy screen.
//
// usage: agent_fanout_bench [FRAMES [INTERVAL_MS]]   (defaults 300 and 10)
// The agent runs in this process on a thread of its own; its screen runs frame_painter (found
// next to this program). Clients are minimal protocol clients on one polling thread: they log
// in, start the screen and acknowledge every update at once. Only the agent thread's CPU time is
// counted, from the first frame painted until the stream has gone quiet after the last one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/server/agent_server.h"
#include "protocol/login_digest.h"
#include "protocol/message_framer.h"
#include "protocol/wire.h"
#include "protocol/screen_decoder.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

// Measures how the agent's CPU cost grows with the number of clients on one screen. main() calls
// run() once per client count, and each run builds a fresh server and fresh connections. There
// pump() polls the sockets and passes received bytes through each client's framer to handle(),
// which answers the login, starts the screen and acknowledges updates. Two files synchronise the
// run with the painter: run() creates the go file once all clients hold an image, then waits for
// the done file and a quiet stream.
constexpr const char* PASSWORD = "fan-out bench";
constexpr auto SETUP_BOUND = std::chrono::seconds(30);
constexpr auto RUN_BOUND = std::chrono::seconds(120);
// Counts only once the done file exists, so a frame interval longer than this does not end a run
// early.
constexpr auto QUIET_AFTER = std::chrono::milliseconds(300);

// One connection and its totals. `closed` only marks it as finished; the descriptor stays open
// until run() closes them all.
struct BenchClient {
    int fd = -1;
    protocol::MessageFramer framer;
    std::uint32_t screen_id = 0;
    bool watching = false;
    bool closed = false;
    long updates = 0;
    long update_bytes = 0;
};

// Reads another thread's CPU clock, so that thread must not have been joined yet. Gives 0 when the
// clock cannot be had; 1 s and 500,000,000 ns give 1500.
double thread_cpu_ms(pthread_t thread) {
    clockid_t clock_id;
    if (pthread_getcpuclockid(thread, &clock_id) != 0) return 0;
    timespec now {};
    clock_gettime(clock_id, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void send_bytes(BenchClient& client, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && !client.closed) {
        // The socket blocks, but a send may still take only part of the data, hence the loop.
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a signal that would end the
        // process.
        const ssize_t sent = ::send(client.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            client.closed = true;
            return;
        }
        done += static_cast<std::size_t>(sent);
    }
}

void handle(BenchClient& client, const protocol::Message& message) {
    switch (message.type) {
    case protocol::AUTH_CHALLENGE:
        // Without a digest nothing is sent; the client then gets no update and the setup deadline
        // ends the wait.
        if (auto digest = protocol::login_digest(PASSWORD, message.payload)) {
            send_bytes(client, protocol::build_auth_response(*digest));
        }
        break;
    case protocol::SCREEN_LIST:
        // Only the first usable list starts a screen, so later lists cannot start it again. The
        // first four payload bytes are read as the screen's id, hence the length check.
        if (!client.watching && message.payload.size() >= 4) {
            auto reader = protocol::reader_new(message.payload);
            client.screen_id = protocol::reader_u32(reader);
            client.watching = true;
            send_bytes(client, protocol::build_screen_start(client.screen_id));
        }
        break;
    case protocol::SCREEN_FULL:
    case protocol::SCREEN_DELTA:
        // An update whose fields cannot be read is neither counted nor acknowledged.
        if (auto fields = protocol::read_screen_update_fields(message.payload)) {
            ++client.updates;
            // The header is added so that the total covers the whole message, not just its
            // payload.
            client.update_bytes += static_cast<long>(protocol::HEADER_SIZE + message.payload.size());
            send_bytes(client, protocol::build_screen_ack(client.screen_id, fields->sequence));
        }
        break;
    default:
        break;
    }
}

// Reads whatever is ready on every client for up to `timeout_ms`; returns the updates received.
long pump(std::vector<std::unique_ptr<BenchClient>>& clients, int timeout_ms) {
    std::vector<pollfd> fds;
    // poll() ignores negative descriptors and clears their revents. Closed clients therefore keep
    // their slot, and index i means the same client in both vectors.
    for (auto& client : clients) fds.push_back({client->closed ? -1 : client->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return 0;
    long received = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // A hang-up or error is also sent on to recv(), whose result then marks the client closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        BenchClient& client = *clients[i];
        std::uint8_t buffer[16384];
        // One read per client and call, so a busy client cannot hold up the others; what is left
        // makes the next poll() return at once.
        const ssize_t count = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            client.closed = true;
            continue;
        }
        // One read may complete several updates or none, so the difference is taken rather than
        // counting reads.
        const long before = client.updates;
        client.framer.feed(std::span(buffer, static_cast<std::size_t>(count)),
                           [&client](protocol::Message message) { handle(client, message); });
        received += client.updates - before;
    }
    return received;
}

struct Result {
    int clients = 0;
    bool ok = false;
    double agent_cpu_ms = 0;
    long client_frames = 0;
    long bytes = 0;
};

Result run(int client_count, int frames, int interval_ms, const std::string& painter,
           const std::filesystem::path& directory) {
    Result result;
    result.clients = client_count;
    // The client count in the names keeps the files of one run from releasing or ending the next,
    // as all runs share the directory.
    const std::string go_file = (directory / ("go-" + std::to_string(client_count))).string();
    const std::string done_file = (directory / ("done-" + std::to_string(client_count))).string();

    agent::AgentConfig config;
    // Port 0 lets the system choose a free one, which the clients learn from server->port().
    config.listen_port = 0;
    config.password = PASSWORD;
    config.server_name = "bench";
    config.description = "fan-out bench";
    // `exec` replaces the shell, so the process the agent started becomes the painter itself.
    config.screens = {{"busy", {"/bin/sh", "-c",
                                "exec '" + painter + "' full " + std::to_string(frames) + " " +
                                    std::to_string(interval_ms) + " '" + go_file + "' '" + done_file + "'"}}};
    auto server = std::make_unique<agent::AgentServer>(std::move(config));
    std::thread agent_thread([&server] { server->run(); });
    const pthread_t agent_handle = agent_thread.native_handle();

    std::vector<std::unique_ptr<BenchClient>> clients;
    for (int i = 0; i < client_count; ++i) {
        auto client = std::make_unique<BenchClient>();
        client->fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Sends the small acknowledgements at once instead of letting Nagle's algorithm hold them
        // back, which would distort the pace of updates.
        const int one = 1;
        ::setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The agent lets one address hold only two connections that have not logged in yet.
        sockaddr_in source {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i % 250));
        ::bind(client->fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        if (::connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            client->closed = true;
        }
        clients.push_back(std::move(client));
        // Lets earlier clients get on with their logins while later ones connect, without waiting
        // for any of them.
        pump(clients, 0);
    }

    // Every client logged in and holding its first full image before the program starts painting.
    const auto setup_deadline = Clock::now() + SETUP_BOUND;
    // One closed client keeps this false for good; the run then waits out the setup deadline and
    // reports failure.
    auto all_started = [&] {
        for (auto& client : clients) {
            if (client->closed || client->updates == 0) return false;
        }
        return true;
    };
    while (!all_started() && Clock::now() < setup_deadline) pump(clients, 50);
    if (all_started()) {
        // The images received during setup are subtracted later, so only updates after the go
        // signal enter the result.
        long start_updates = 0, start_bytes = 0;
        for (auto& client : clients) {
            start_updates += client->updates;
            start_bytes += client->update_bytes;
        }
        // Taken before the go file appears, so that the work for the first frame is included.
        const double cpu_before = thread_cpu_ms(agent_handle);
        { std::ofstream(go_file) << "go\n"; }

        const auto run_deadline = Clock::now() + RUN_BOUND;
        auto last_update = Clock::now();
        bool painted = false;
        while (Clock::now() < run_deadline) {
            // The 20 ms limit also sets how soon the done file is noticed when no data arrives.
            if (pump(clients, 20) > 0) last_update = Clock::now();
            if (!painted) painted = exists(done_file);
            if (painted && Clock::now() - last_update > QUIET_AFTER) break;
        }
        // Read before the connections close, which keeps the cost of shutting down out of the
        // figure.
        result.agent_cpu_ms = thread_cpu_ms(agent_handle) - cpu_before;
        long updates = 0, bytes = 0;
        for (auto& client : clients) {
            updates += client->updates;
            bytes += client->update_bytes;
        }
        result.client_frames = updates - start_updates;
        result.bytes = bytes - start_bytes;
        // False when the done file never came within RUN_BOUND. Painting 2000 frames 100 ms apart
        // takes 200 s, so such a run counts as not completed.
        result.ok = painted;
    }

    for (auto& client : clients) ::close(client->fd);
    // The thread is still inside server->run(), so it must be stopped and joined before the server
    // is destroyed.
    server->stop();
    agent_thread.join();
    server.reset();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi() gives 0 for text without a number, which the range check below rejects as a frame
    // count.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 10;
    if (frames <= 0 || frames > 100000 || interval_ms < 0 || interval_ms > 1000) {
        std::fprintf(stderr, "usage: agent_fanout_bench [FRAMES [INTERVAL_MS]]\n");
        return 2;
    }
    // Resolves the program's own path, so the painter is found whatever the working directory is.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string painter = (self.parent_path() / "frame_painter").string();
    if (!exists(painter)) {
        std::fprintf(stderr, "frame_painter not found next to this program (%s)\n", painter.c_str());
        return 1;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-fanout-XXXXXX").string();
    // mkdtemp() writes the final name into the string, so the path may be taken from it only
    // afterwards.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path directory = pattern;

    std::printf("agent fan-out: one screen, %d frames %d ms apart, every update acknowledged at once\n\n",
                frames, interval_ms);
    std::printf("%8s %12s %14s %14s %18s %16s\n", "clients", "agent CPU ms", "client-frames",
                "frames/client", "CPU us/client-frm", "bytes/client-frm");
    std::fflush(stdout);
    // The agent logs every connection to standard error; 111 logins would bury the table.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    int status = 0;
    for (int count : {1, 10, 100}) {
        // The agent shares this process, so redirecting the descriptor silences it too. run()
        // joins its thread before returning, so none of its lines can follow the restoration
        // below.
        if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
        const Result r = run(count, frames, interval_ms, painter, directory);
        if (saved_stderr >= 0) ::dup2(saved_stderr, STDERR_FILENO);
        // The zero check also guards the divisions below. A failed count sets the exit status, but
        // the remaining counts still run.
        if (!r.ok || r.client_frames == 0) {
            std::printf("%8d   (did not complete)\n", count);
            status = 1;
            continue;
        }
        // With 10 clients, 3000 client-frames and 150 ms of CPU time, this prints 300 frames per
        // client and 50 us per client-frame.
        std::printf("%8d %12.1f %14ld %14.1f %18.1f %16.0f\n", r.clients, r.agent_cpu_ms, r.client_frames,
                    static_cast<double>(r.client_frames) / r.clients,
                    r.agent_cpu_ms * 1e3 / static_cast<double>(r.client_frames),
                    static_cast<double>(r.bytes) / static_cast<double>(r.client_frames));
        std::fflush(stdout);
    }
    if (null_fd >= 0) ::close(null_fd);
    if (saved_stderr >= 0) ::close(saved_stderr);
    std::filesystem::remove_all(directory);
    return status;
}
