// Password guessing against varnel-agent with its default limits: guesses judged (answered with
// AUTH_REJECTED) per minute, from one address and from 100 loopback addresses at once.
//
// usage: agent_guessing_bench [SECONDS]   (default 60)
// Each address runs two guessing connections at a time (the agent's per-address limit), each a
// loop of connect, take the challenge, answer wrongly, wait for the verdict. The agent runs in
// this process on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "abuse_peers.h"
#include "agent/server/agent_server.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

constexpr int GUESSERS_PER_ADDRESS = 2;

void guess_until(std::uint16_t port, std::uint32_t source, Clock::time_point end, std::atomic<long>& judged) {
    while (Clock::now() < end) {
        agent::test::RawPeer peer(source, port);
        const auto left = [&] {
            return static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
        };
        auto challenge = peer.take_greeting(left());
        if (!challenge) {
            if (peer.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // refused at the cap
            continue;
        }
        peer.send(protocol::build_auth_response(protocol::Digest{}));
        auto verdict = peer.next(left());
        if (verdict && verdict->type == protocol::AUTH_REJECTED) ++judged;
    }
}

double guesses_per_minute(int addresses, int seconds) {
    agent::AgentConfig config;
    config.listen_port = 0;
    config.password = "bench password";
    config.screens = {{"idle", {"/bin/sh", "-c", "exec sleep 3600"}}};
    auto server = std::make_unique<agent::AgentServer>(std::move(config));
    std::thread agent_thread([&server] { server->run(); });

    std::atomic<long> judged{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> guessers;
    for (int host = 1; host <= addresses; ++host) {
        for (int i = 0; i < GUESSERS_PER_ADDRESS; ++i) {
            guessers.emplace_back(guess_until, server->port(), agent::test::loopback_host(host), end, std::ref(judged));
        }
    }
    for (auto& guesser : guessers) guesser.join();
    server->stop();
    agent_thread.join();
    return static_cast<double>(judged.load()) * 60.0 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: agent_guessing_bench [SECONDS]\n");
        return 2;
    }
    for (int addresses : {1, 100}) {
        std::printf("%3d address(es): %.1f guesses judged per minute\n", addresses,
                    guesses_per_minute(addresses, seconds));
        std::fflush(stdout);
    }
    return 0;
}
