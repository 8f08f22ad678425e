// varnel-agent with its default limits under the floods of a guesser who owns many addresses,
// run by hand for the figures of the closing notes (never from ctest):
//
//   agent_flood_bench verdicts [SECONDS]   (default 20) 32 workers guess from 5 000 addresses,
//       each in a /24 of its own, waiting for each verdict: verdicts delivered; then the same
//       without waiting: wrong answers sent and log lines the agent wrote.
//   agent_flood_bench eviction             40 addresses keep 2 idle connections each open
//       (reconnecting when closed) while an honest client with 50 ms of simulated round trip
//       tries 10 logins, each given 10 s: logins that succeeded.
//   agent_flood_bench relay                one relay user makes 4 wrong guesses through
//       varnel-relay, then another logs in through it: the second login's time, with the relay's
//       PROXY header (the agent trusting the relay) and without it.
//
// The agent runs in a child process with its standard error in a temporary file.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abuse_peers.h"
#include "agent/relay/relay_server.h"
#include "agent/relay/relay_targets.h"
#include "agent/server/agent_server.h"

namespace {

using namespace varnel;
using agent::test::RawPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "bench password";

agent::AgentConfig default_config() {
    agent::AgentConfig config;
    config.listen_port = 0;
    config.password = PASSWORD;
    config.screens = {{"idle", {"/bin/sh", "-c", "exec sleep 3600"}}};
    return config;
}

// The agent in a child process whose standard error goes to a file of its own.
struct LoggedAgent {
    explicit LoggedAgent(agent::AgentConfig config = default_config()) : log(std::tmpfile()) {
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(log), STDERR_FILENO);
        server = std::make_unique<agent::test::ForkedServer<agent::AgentServer>>(std::move(config));
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    ~LoggedAgent() { std::fclose(log); }
    long lines() {
        server->terminate(10000);
        long count = 0;
        std::rewind(log);
        for (int c = 0; (c = std::fgetc(log)) != EOF;) count += c == '\n' ? 1 : 0;
        return count;
    }
    std::FILE* log;
    std::unique_ptr<agent::test::ForkedServer<agent::AgentServer>> server;
};

int left_ms(Clock::time_point end) {
    return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
}

// 127.x.y.1, each in a /24 of its own.
std::uint32_t spread_address(long index) {
    const auto i = static_cast<std::uint32_t>(index % 5000);
    return 0x7F000001u | (1 + i / 250) << 16 | (1 + i % 250) << 8;
}

void verdicts(int seconds) {
    for (const bool paced : {true, false}) {
        LoggedAgent agent;
        const std::uint16_t port = agent.server->port();
        std::atomic<long> next{0}, answers{0}, judged{0};
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> workers;
        for (int w = 0; w < 32; ++w) {
            workers.emplace_back([&] {
                while (Clock::now() < end) {
                    RawPeer peer(spread_address(next++), port);
                    auto challenge = peer.take_greeting(paced ? left_ms(end) : std::min(200, left_ms(end)));
                    if (!challenge && paced) continue;
                    peer.send(protocol::build_auth_response(protocol::Digest{}));
                    ++answers;
                    if (!paced) continue;
                    auto verdict = peer.next(left_ms(end));
                    if (verdict && verdict->type == protocol::AUTH_REJECTED) ++judged;
                }
            });
        }
        for (auto& worker : workers) worker.join();
        const long lines = agent.lines();
        if (paced) {
            std::printf("paced:   %ld verdicts in %d s (%ld addresses used), %ld log lines\n", judged.load(), seconds,
                        std::min(next.load(), 5000L), lines);
        } else {
            std::printf("unpaced: %ld wrong answers sent in %d s, %ld log lines\n", answers.load(), seconds, lines);
        }
        std::fflush(stdout);
    }
}

void eviction() {
    LoggedAgent agent;
    const std::uint16_t port = agent.server->port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int host = 1; host <= 40; ++host) {
        for (int i = 0; i < 2; ++i) {
            flood.emplace_back([&, host] {
                while (!stop) {
                    RawPeer idle(agent::test::loopback_host(host), port);
                    while (!stop && !idle.wait_for_end(100)) {}
                }
            });
        }
    }
    std::this_thread::sleep_for(1s);  // the flood fills the slots
    constexpr std::uint32_t HONEST = 0x7FC80001;  // 127.200.0.1
    int succeeded = 0;
    const auto start = Clock::now();
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto end = Clock::now() + 10s;
        bool in = false;
        while (!in && Clock::now() < end) {
            std::this_thread::sleep_for(25ms);  // the connection's way there
            RawPeer honest(HONEST, port);
            auto challenge = honest.take_greeting(left_ms(end));
            if (!challenge) continue;
            std::this_thread::sleep_for(50ms);  // the challenge's way back and the answer's way there
            honest.send(protocol::build_auth_response(*protocol::login_digest(PASSWORD, challenge->payload)));
            auto answer = honest.next(left_ms(end));
            in = answer && answer->type == protocol::AUTH_ACCEPTED;
        }
        succeeded += in ? 1 : 0;
    }
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    stop = true;
    for (auto& thread : flood) thread.join();
    std::printf("eviction flood: %d of 10 honest logins at 50 ms round trip (%lld ms for all 10), %ld log lines\n",
                succeeded, static_cast<long long>(taken.count()), agent.lines());
}

// One login through the relay from `source` up to the answer sent: false when it was refused
// before that.
bool relay_answer(RawPeer& peer, std::uint16_t agent_port, const char* password) {
    auto ready = peer.next(10000);
    if (!ready || ready->type != protocol::PROXY_READY) return false;
    peer.send(*protocol::build_proxy_connect("127.0.0.1", agent_port, false));
    auto challenge = peer.take_greeting(60000);
    if (!challenge) return false;
    peer.send(protocol::build_auth_response(*protocol::login_digest(password, challenge->payload)));
    return true;
}

// A whole login through the relay: its time in milliseconds, or -1 when it was refused.
long relay_login(std::uint32_t source, std::uint16_t relay_port, std::uint16_t agent_port, const char* password) {
    const auto start = Clock::now();
    RawPeer peer(source, relay_port);
    if (!relay_answer(peer, agent_port, password)) return -1;
    auto answer = peer.next(60000);
    if (!answer || answer->type != protocol::AUTH_ACCEPTED) return -1;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void through_relay() {
    for (const bool header : {false, true}) {
        agent::AgentConfig agent_config = default_config();
        if (header) agent_config.trusted_relays = {platform::IpNetwork{platform::ipv4_loopback, 32}};
        LoggedAgent agent(std::move(agent_config));
        const std::uint16_t agent_port = agent.server->port();
        agent::RelayConfig relay_config;
        relay_config.listen_port = 0;
        relay_config.allowed = {{"127.0.0.1", agent_port}};
        if (header) {
            agent::RelayTarget target{"127.0.0.1", agent_port};
            target.reaches_loopback = true;
            relay_config.proxy_header_targets = {target};
        }
        agent::test::ForkedServer<agent::RelayServer> relay(std::move(relay_config));
        constexpr std::uint32_t GUESSER = 0x7F000002;  // 127.0.0.2
        constexpr std::uint32_t HONEST = 0x7F000003;   // 127.0.0.3
        // Three guesses judged, the fourth answered and its verdict still due when the other user
        // comes: the moment the guesser's back-off weighs most.
        for (int guess = 0; guess < 3; ++guess) relay_login(GUESSER, relay.port(), agent_port, "a wrong guess");
        RawPeer fourth(GUESSER, relay.port());
        relay_answer(fourth, agent_port, "a wrong guess");
        const long taken = relay_login(HONEST, relay.port(), agent_port, PASSWORD);
        std::printf("%s: another user's login after 4 wrong guesses took %ld ms\n",
                    header ? "with the PROXY header" : "without the header", taken);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (mode == "verdicts" && seconds > 0) {
        verdicts(seconds);
    } else if (mode == "eviction") {
        eviction();
    } else if (mode == "relay") {
        through_relay();
    } else {
        std::fprintf(stderr, "usage: agent_flood_bench verdicts [SECONDS] | eviction | relay\n");
        return 2;
    }
    return 0;
}
