// Discovery against a Directory Agent on 127.0.0.1: time from the start of a pass until its
// servers are in the state, for 1, 100 and 1000 announced servers, with an agent that answers the
// question whether each offers TLS and with one of the original kind that never does; and the
// lookup alone, to show how much of that the directory and the pass's thread add.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "discovery/server_discovery.h"
#include "platform/slp/slp_message.h"
#include "platform/slp/slp_user_agent.h"
#include "protocol/wire.h"

namespace {

using namespace varnel;

// The largest UDP payload over IPv4; 1000 of our URLs fit one datagram.
constexpr std::size_t REPLY_MAX_BYTES = 65507;
// Only how soon the agent notices that the benchmark is over; replies never wait for it.
constexpr int QUIT_POLL_MS = 20;

// Answers every Service Request with the same URLs, and every Attribute Request for one of them
// with "(tls=1)" when asked to, from an ephemeral port on 127.0.0.1, until it is destroyed.
class LoopbackDirectoryAgent {
public:
    explicit LoopbackDirectoryAgent(std::vector<std::string> urls, bool answers_attributes = false)
        : urls_(std::move(urls)), answers_attributes_(answers_attributes) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackDirectoryAgent() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    LoopbackDirectoryAgent(const LoopbackDirectoryAgent&) = delete;
    LoopbackDirectoryAgent& operator=(const LoopbackDirectoryAgent&) = delete;

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(65536);
        while (!quit_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, QUIT_POLL_MS) <= 0) continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got <= 0) continue;
            const std::vector<std::uint8_t> bytes = answer(std::span(buffer.data(), static_cast<std::size_t>(got)));
            if (bytes.empty()) continue;
            sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_length);
        }
    }

    std::vector<std::uint8_t> answer(std::span<const std::uint8_t> datagram) const {
        if (const auto request = platform::slp_parse_request(datagram)) {
            platform::SlpReplyToSend reply;
            reply.xid = request->xid;
            reply.urls = urls_;
            return platform::slp_build_reply(reply, REPLY_MAX_BYTES);
        }
        const auto asked = platform::slp_parse_attribute_request(datagram);
        if (!asked || !answers_attributes_) return {};
        return platform::slp_build_attribute_reply(asked->xid, asked->language, 0, "(tls=1)", REPLY_MAX_BYTES);
    }

    std::vector<std::string> urls_;
    bool answers_attributes_ = false;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// The port the server records carry; nothing connects to it here.
constexpr std::uint16_t SERVER_PORT = 2034;

std::vector<std::string> announced_urls(std::size_t count, std::uint16_t port) {
    std::vector<std::string> urls;
    urls.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        urls.push_back(std::string(protocol::SLP_SERVICE_TYPE) + "://127.0.0.1:" +
                       std::to_string(port) + ";SRV" + std::to_string(i));
    }
    return urls;
}

// Loopback only: without the fallback a lookup never goes to multicast.
platform::SlpConfig config_for(const LoopbackDirectoryAgent& agent) {
    platform::SlpConfig config;
    config.directory_agents.push_back({"127.0.0.1", agent.port()});
    config.unicast_timeouts_ms = {500, 750, 1000};  // the defaults
    config.multicast_fallback = false;
    return config;
}

// range(0): servers announced; range(1): 1 when the agent says whether each offers TLS.
void BM_DiscoveryPass(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    LoopbackDirectoryAgent agent(announced_urls(count, SERVER_PORT), state.range(1) == 1);
    if (!agent.running()) {
        state.SkipWithError("no loopback socket for the agent");
        return;
    }
    const discovery::ServiceLookup lookup = discovery::slp_service_lookup(config_for(agent));
    for (auto _ : state) {
        auto discovered = std::make_unique<discovery::DiscoveryState>();
        discovery::run_discovery_pass(*discovered, lookup, nullptr);
        state.PauseTiming();
        const std::uint32_t found = discovered->server_count;
        discovered.reset();
        state.ResumeTiming();
        if (found != count) {
            state.SkipWithError("the pass did not list every announced server");
            break;
        }
    }
}

void BM_LookupOnly(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    LoopbackDirectoryAgent agent(announced_urls(count, SERVER_PORT));
    if (!agent.running()) {
        state.SkipWithError("no loopback socket for the agent");
        return;
    }
    const platform::SlpConfig config = config_for(agent);
    for (auto _ : state) {
        std::size_t found = 0;
        const platform::SlpLookupEnd end = platform::slp_find_services(
            config, protocol::SLP_SERVICE_TYPE, nullptr, [&found](const std::string&) { ++found; });
        if (end != platform::SlpLookupEnd::done || found != count) {
            state.SkipWithError("the lookup did not report every announced URL");
            break;
        }
    }
}

BENCHMARK(BM_DiscoveryPass)
    ->ArgsProduct({{1, 100, 1000}, {1, 0}})
    ->ArgNames({"servers", "answers_tls"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupOnly)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
