// The agent and the relay under hostile load on loopback: each row is one attack and what must
// hold through it. Every wait is bounded; back-off delays are set long where a row checks that
// something does not happen, so an ordering (an honest login completed meanwhile) shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "abuse_peers.h"
#include "agent/relay/relay_server.h"
#include "agent_test_client.h"

namespace varnel::agent::test {
namespace {

using namespace std::chrono_literals;
using protocol::AUTH_CHALLENGE;

constexpr int QUICK_MS = 3000;  // bound for what must happen at once
constexpr std::uint32_t HONEST_HOST = 0x7F0000C8;  // 127.0.0.200: no attacker uses it

AgentConfig guarded_config() {
    AgentConfig config = test_agent_config({shell_screen("Main", "exec sleep 600")});
    // No verdict or new challenge for a failing address within any test's life.
    config.limits.throttle.first_delay = 600s;
    config.limits.throttle.max_delay = 600s;
    // Back-off by address alone: the rows for networks and the budget turn those on themselves.
    config.limits.throttle.failures_per_minute = 0;
    config.limits.throttle.network_free_failures = 1000;
    return config;
}

std::vector<std::unique_ptr<RawPeer>> connect_peers(std::uint16_t port, int addresses, int per_address) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int host = 1; host <= addresses; ++host) {
        for (int i = 0; i < per_address; ++i) {
            peers.push_back(std::make_unique<RawPeer>(loopback_host(host), port));
        }
    }
    return peers;
}

// An honest client from an address of its own logs in; once it has, the agent has served every
// connection made before it.
// A connection closed without a challenge was refused (every slot answering its challenge, in
// its grace): the client tries again, as a person would, within the bound.
bool honest_login(std::uint16_t port, std::uint32_t source = HONEST_HOST) {
    const auto deadline = AbuseClock::now() + std::chrono::milliseconds(BOUND_MS);
    while (AbuseClock::now() < deadline) {
        RawPeer honest(source, port);
        auto challenge = honest.take_greeting(BOUND_MS);
        if (!challenge) {
            if (!honest.ended()) return false;
            std::this_thread::sleep_for(50ms);
            continue;
        }
        honest.send(protocol::build_auth_response(*protocol::login_digest(PASSWORD, challenge->payload)));
        auto answer = honest.next(BOUND_MS);
        return answer && answer->type == protocol::AUTH_ACCEPTED;
    }
    return false;
}

void expect_honest_login(std::uint16_t port) { EXPECT_TRUE(honest_login(port)) << "an honest client could not log in"; }

// Each peer either gets a challenge or is closed without one; counts both.
struct Greetings {
    int challenged = 0;
    int closed = 0;
};
Greetings take_greetings(std::vector<std::unique_ptr<RawPeer>>& peers) {
    Greetings seen;
    for (auto& peer : peers) {
        auto challenge = peer->next(QUICK_MS);
        if (challenge && challenge->type == AUTH_CHALLENGE) ++seen.challenged;
        if (!challenge && peer->ended()) ++seen.closed;
    }
    return seen;
}

void answer_wrongly(std::vector<std::unique_ptr<RawPeer>>& peers) {
    for (auto& peer : peers) {
        peer->send(protocol::build_auth_response(protocol::Digest{}));
    }
}

int still_open(std::vector<std::unique_ptr<RawPeer>>& peers) {
    int open = 0;
    for (auto& peer : peers) open += peer->wait_for_end(0) ? 0 : 1;
    return open;
}

void parallel_guessing(int addresses) {
    RunningAgent agent(guarded_config());
    constexpr int PER_ADDRESS = 5;
    auto peers = connect_peers(agent.port(), addresses, PER_ADDRESS);
    const auto seen = take_greetings(peers);
    EXPECT_EQ(seen.challenged, 2 * addresses);
    EXPECT_EQ(seen.closed, (PER_ADDRESS - 2) * addresses);
    answer_wrongly(peers);
    expect_honest_login(agent.port());
    for (auto& peer : peers) {
        peer->next(0);  // the server information after each challenge
        EXPECT_TRUE(peer->nothing_arrived() || peer->ended()) << "a guess was judged during the back-off";
    }
}

void guessing_from_one_address() { parallel_guessing(1); }
void guessing_from_many_addresses() { parallel_guessing(20); }

// Taking a challenge and leaving counts lightly, for that address alone: past the free ones,
// fishing for challenges meets the back-off, and the next connection from that address waits
// without one, while a neighbour logs in at once.
void challenge_fishing() {
    LogCapture log;
    RunningAgent agent(guarded_config());
    for (int i = 0; i <= ThrottleSettings{}.free_abandons; ++i) {
        {
            RawPeer fisher(loopback_host(1), agent.port());
            ASSERT_TRUE(fisher.take_greeting(QUICK_MS)) << "challenge " << i;
        }
        // The agent has seen this close once it has served a login that came after it.
        expect_honest_login(agent.port());
    }
    EXPECT_TRUE(log.wait_for("login abandoned by 127.0.0.1:", QUICK_MS)) << log.text();
    RawPeer second(loopback_host(1), agent.port());
    expect_honest_login(agent.port());
    EXPECT_TRUE(second.nothing_arrived()) << "a fresh challenge went out during the back-off";
}

// Idle connections from many addresses fill the cap on connections that have not logged in:
// the oldest make way, and an honest client still gets in.
void idle_connections_up_to_the_cap() {
    AgentConfig config = guarded_config();
    config.limits.logins = 8;
    RunningAgent agent(std::move(config));
    auto idle = connect_peers(agent.port(), 10, 2);
    expect_honest_login(agent.port());
    EXPECT_LE(still_open(idle), 8);
}

// Peers from `count` addresses, one each: in one /24 (127.0.0.x) or each in a /24 of its own
// (127.x.0.1).
std::vector<std::unique_ptr<RawPeer>> peers_from(std::uint16_t port, int count, bool one_network) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 1; i <= count; ++i) {
        const std::uint32_t source = one_network ? loopback_host(i) : 0x7F000001u | static_cast<std::uint32_t>(i) << 16;
        peers.push_back(std::make_unique<RawPeer>(source, port));
    }
    return peers;
}

int ended_count(std::vector<std::unique_ptr<RawPeer>>& peers) {
    int ended = 0;
    for (auto& peer : peers) ended += peer->wait_for_end(0) ? 1 : 0;
    return ended;
}

// One wrong answer from each of many addresses, each of which alone would get its verdict at
// once: the network's count, or the budget across every address, holds most verdicts back. An
// address that logged in before is not slowed by them.
struct SpreadRow {
    bool one_network;
    int failures_per_minute;
    int network_free_failures;
    int verdicts_at_least;
    int verdicts_at_most;
    bool outsider_held;  // a newcomer from a /24 no guesser used
};

void spread_guessing(const SpreadRow& row) {
    AgentConfig config = guarded_config();
    config.limits.throttle.first_delay = 1ms;
    config.limits.throttle.failures_per_minute = row.failures_per_minute;
    config.limits.throttle.network_free_failures = row.network_free_failures;
    RunningAgent agent(std::move(config));
    constexpr std::uint32_t REGULAR = 0x7FC80001;  // 127.200.0.1
    ASSERT_TRUE(honest_login(agent.port(), REGULAR));
    auto peers = peers_from(agent.port(), 60, row.one_network);
    for (auto& peer : peers) ASSERT_TRUE(peer->take_greeting(QUICK_MS));
    answer_wrongly(peers);
    if (row.verdicts_at_least > 0) {
        const auto deadline = AbuseClock::now() + std::chrono::milliseconds(QUICK_MS);
        while (ended_count(peers) < row.verdicts_at_least && AbuseClock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    RawPeer outsider(0x7FFA0001, agent.port());  // 127.250.0.1
    // A guesser whose verdict is still held hangs up and comes back: no earlier challenge.
    const std::uint32_t last_guesser = row.one_network ? loopback_host(60) : 0x7F000001u | 60u << 16;
    peers.back()->close();
    RawPeer returning(last_guesser, agent.port());
    EXPECT_TRUE(honest_login(agent.port(), REGULAR)) << "an address that logged in before was slowed by others";
    const int verdicts = ended_count(peers);
    EXPECT_GE(verdicts, row.verdicts_at_least);
    EXPECT_LE(verdicts, row.verdicts_at_most) << "wrong answers from many addresses were judged at once";
    EXPECT_EQ(outsider.nothing_arrived(), row.outsider_held);
    if (!row.outsider_held) {
        EXPECT_TRUE(outsider.log_in(PASSWORD, QUICK_MS)) << "the newcomer's right answer waited";
    }
    EXPECT_TRUE(returning.nothing_arrived()) << "a guesser that hung up got a challenge before its verdict";
    testing::Test::RecordProperty("verdicts", verdicts);
}

// Past the budget, a newcomer still gets its challenge at once: only wrong answers wait.
void guessing_past_the_budget() { spread_guessing({false, 10, 1000, 10, 12, false}); }
void guessing_from_one_network() { spread_guessing({true, 0, 4, 0, 8, false}); }

// A connection the agent took away to make room is not the address's failed login: the evicted
// client comes back and gets its challenge at once.
void eviction_is_no_failure() {
    AgentConfig config = guarded_config();
    config.limits.logins = 1;
    config.limits.challenge_grace_ms = 0;
    RunningAgent agent(std::move(config));
    RawPeer evicted(loopback_host(1), agent.port());
    ASSERT_TRUE(evicted.take_greeting(QUICK_MS));
    RawPeer newcomer(loopback_host(2), agent.port());
    ASSERT_TRUE(newcomer.take_greeting(QUICK_MS));
    ASSERT_TRUE(evicted.wait_for_end(QUICK_MS));
    newcomer.close();
    RawPeer back(loopback_host(1), agent.port());
    EXPECT_TRUE(back.take_greeting(QUICK_MS)) << "the eviction was charged to the evicted address";
}

// The slots are full and a newcomer arrives: the connection that goes is one of an address in
// back-off, or of the address holding most slots, never the oldest merely for its age. The
// honest client connected first, and still logs in.
struct FairRow {
    bool rival_in_back_off;  // one connection that failed; otherwise two idle ones
};

void fair_eviction(const FairRow& row) {
    AgentConfig config = guarded_config();
    config.limits.logins = 3;
    config.limits.challenge_grace_ms = 0;
    RunningAgent agent(std::move(config));
    RawPeer honest(HONEST_HOST, agent.port());
    auto challenge = honest.take_greeting(QUICK_MS);
    ASSERT_TRUE(challenge);
    std::vector<std::unique_ptr<RawPeer>> rivals;
    const int rival_count = row.rival_in_back_off ? 1 : 2;
    for (int i = 0; i < rival_count; ++i) {
        rivals.push_back(std::make_unique<RawPeer>(loopback_host(1), agent.port()));
        ASSERT_TRUE(rivals.back()->take_greeting(QUICK_MS));
    }
    if (row.rival_in_back_off) answer_wrongly(rivals);
    if (row.rival_in_back_off) {
        RawPeer second(loopback_host(3), agent.port());  // the slots are full again once it is in
        ASSERT_TRUE(second.take_greeting(QUICK_MS));
        rivals.push_back(std::make_unique<RawPeer>(loopback_host(4), agent.port()));
    } else {
        rivals.push_back(std::make_unique<RawPeer>(loopback_host(2), agent.port()));
    }
    ASSERT_TRUE(rivals.back()->take_greeting(QUICK_MS)) << "the newcomer was refused";
    ASSERT_TRUE(rivals.front()->wait_for_end(QUICK_MS)) << "the rival was kept";
    honest.send(protocol::build_auth_response(*protocol::login_digest(PASSWORD, challenge->payload)));
    auto answer = honest.next(QUICK_MS);
    EXPECT_TRUE(answer && answer->type == protocol::AUTH_ACCEPTED) << "the honest client was evicted";
}

void eviction_takes_the_address_holding_most() { fair_eviction({false}); }
void eviction_takes_the_address_in_back_off() { fair_eviction({true}); }

// Idle connections from one /24 that take their challenges and close: they guessed nothing,
// so a newcomer from another network gets its challenge and logs in at once, budget or not.
void idle_flood_that_closes() {
    AgentConfig config = test_agent_config({shell_screen("Main", "exec sleep 600")});  // the default throttle
    RunningAgent agent(std::move(config));
    {
        auto idle = connect_peers(agent.port(), 40, 2);
        take_greetings(idle);
    }
    RawPeer newcomer(0x7FC80001, agent.port());  // 127.200.0.1
    EXPECT_TRUE(newcomer.log_in(PASSWORD, QUICK_MS)) << "the idle flood held a newcomer back";
}

// Every slot holds a challenge in its grace, all from one /24: a newcomer from another network
// still gets in, at the flood's cost; one from the flood's network is refused.
void idle_flood_in_its_grace() {
    AgentConfig config = guarded_config();
    config.limits.logins = 8;
    config.limits.challenge_grace_ms = 600000;
    RunningAgent agent(std::move(config));
    auto flood = connect_peers(agent.port(), 4, 2);
    ASSERT_EQ(take_greetings(flood).challenged, 8);
    RawPeer neighbour(loopback_host(50), agent.port());
    EXPECT_TRUE(neighbour.wait_for_end(QUICK_MS)) << "the flood's own network took a slot in the grace";
    // Each round the flood fills the room again, and a newcomer from another network gets in.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(honest_login(agent.port(), 0x7FC80001u + static_cast<std::uint32_t>(i << 8)))
            << "newcomer " << i << " from another network was refused";
        flood.push_back(std::make_unique<RawPeer>(loopback_host(10 + i), agent.port()));
        ASSERT_TRUE(flood.back()->take_greeting(QUICK_MS));
    }
    EXPECT_EQ(still_open(flood), 8);
}

// While every connection not logged in answers a fresh challenge, a newcomer is refused; once
// their grace is over, a newcomer gets in.
void challenge_grace() {
    AgentConfig config = guarded_config();
    config.limits.logins = 2;
    config.limits.challenge_grace_ms = 1000;
    RunningAgent agent(std::move(config));
    auto holders = connect_peers(agent.port(), 2, 1);
    for (auto& holder : holders) ASSERT_TRUE(holder->take_greeting(QUICK_MS));
    RawPeer refused(loopback_host(3), agent.port());
    EXPECT_TRUE(refused.wait_for_end(QUICK_MS));
    EXPECT_EQ(still_open(holders), 2) << "a connection in its grace was evicted";
    expect_honest_login(agent.port());
    EXPECT_EQ(still_open(holders), 1);
}

// Lines written while connections from many addresses fail: a burst from one network is one
// line per kind of event, and a flood from many networks meets the cap, which a summary closes.
int agent_lines(const std::string& log, const std::string& needle = "") {
    int lines = 0;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
        lines += line.starts_with("varnel-agent: ") && line.find(needle) != std::string::npos ? 1 : 0;
    }
    return lines;
}

void log_volume(bool one_network) {
    AgentConfig config = guarded_config();
    config.limits.throttle.first_delay = 1ms;
    config.limits.log_lines_per_minute = 20;
    config.limits.log_window_ms = 1000;
    LogCapture log;
    RunningAgent agent(std::move(config));
    auto peers = peers_from(agent.port(), 40, one_network);
    for (auto& peer : peers) ASSERT_TRUE(peer->take_greeting(QUICK_MS));
    answer_wrongly(peers);
    for (auto& peer : peers) ASSERT_TRUE(peer->wait_for_end(QUICK_MS));
    if (one_network) {
        EXPECT_EQ(agent_lines(log.text(), "connection from"), 1) << log.text();
        EXPECT_EQ(agent_lines(log.text(), "login refused"), 1) << log.text();
        return;
    }
    ASSERT_TRUE(log.wait_for("log lines held back", QUICK_MS)) << log.text();
    const std::string text = log.text();
    const std::string before_summary = text.substr(0, text.rfind('\n', text.find("log lines held back")) + 1);
    EXPECT_LE(agent_lines(before_summary), 20) << text;
}

void log_bursts_from_one_network() { log_volume(true); }
void log_cap_with_many_networks() { log_volume(false); }

// A window with the flood connected and nothing else to do: a loop that spins shows here as
// CPU time. The figures go to the test's record.
template <typename Server>
void expect_no_spin(const ForkedServer<Server>& server, const std::string& name) {
    const auto cpu_before = server.cpu_time();
    const auto start = AbuseClock::now();
    std::this_thread::sleep_for(500ms);
    const auto wall = std::chrono::ceil<std::chrono::milliseconds>(AbuseClock::now() - start);
    const auto cpu = server.cpu_time() - cpu_before;
    EXPECT_LT(cpu.count() * 5, wall.count()) << "the " << name << " used " << cpu.count() << " ms of CPU in "
                                             << wall.count() << " ms";
    testing::Test::RecordProperty(name + "_cpu_ms", static_cast<int>(cpu.count()));
    testing::Test::RecordProperty("wall_ms", static_cast<int>(wall.count()));
}

// The agent in a child process with 64 descriptors, flooded by 70 idle connections: it neither
// spins nor stops serving logins.
void idle_connections_past_the_descriptor_limit(int connection_cap) {
    AgentConfig config = guarded_config();
    config.limits.connections = connection_cap;
    config.limits.logins = connection_cap == 0 ? config.limits.logins : connection_cap;
    ForkedServer<AgentServer> agent(std::move(config), [] { limit_descriptors(64); });
    ASSERT_NE(agent.port(), 0);
    auto idle = connect_peers(agent.port(), 35, 2);
    expect_honest_login(agent.port());
    expect_no_spin(agent, "agent");
    expect_honest_login(agent.port());
}

void idle_past_the_limit_with_the_derived_cap() { idle_connections_past_the_descriptor_limit(0); }
void idle_past_the_limit_with_a_cap_above_it() {
    // The sanitizers' runtime opens descriptors of its own (a pipe to test whether memory can be
    // read) and reports false errors in a process that has none left.
    if (SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors this row takes away";
    idle_connections_past_the_descriptor_limit(1000);
}

// Skips (and acknowledges) screen updates up to the next message of another type.
std::optional<protocol::Message> next_other_than_update(TestClient& client, std::uint32_t watched) {
    while (auto message = client.next()) {
        if (message->type != protocol::SCREEN_FULL && message->type != protocol::SCREEN_DELTA) return message;
        client.apply(*message);
        client.acknowledge(watched);
    }
    return std::nullopt;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A screen's program ends its terminal but ignores the hang-up and SIGTERM: the agent goes on
// serving while it lingers, and kills it after the grace period.
void screen_program_ignoring_signals() {
    const std::string pid_file = testing::TempDir() + "stubborn_" + std::to_string(::getpid());
    AgentConfig config = guarded_config();
    config.limits.program_grace_ms = 3000;
    config.restart.delay = 0ms;  // the screen goes with its program
    config.screens = {shell_screen("Stubborn", "read x; echo $$ > " + pid_file +
                                                   "; trap '' HUP TERM; exec sleep 600 </dev/null >/dev/null 2>&1"),
                      shell_screen("Echo", "exec cat")};
    pid_t stubborn = -1;
    {
        RunningAgent agent(std::move(config));
        TestClient client(agent.port());
        ASSERT_TRUE(client.log_in());
        client.send(protocol::build_screen_start(2));
        client.send(protocol::build_key(1, 0x0D00));  // Enter: the stubborn program detaches
        auto list = next_other_than_update(client, 2);
        ASSERT_TRUE(list && list->type == protocol::SCREEN_LIST);
        ASSERT_EQ(screens_in(*list).size(), 1u);
        std::ifstream(pid_file) >> stubborn;
        ASSERT_GT(stubborn, 0);
        EXPECT_TRUE(process_exists(stubborn)) << "the agent's loop waited for the program to die";
        client.send(protocol::build_key(2, static_cast<std::uint16_t>('z' << 8)));
        EXPECT_TRUE(client.watch_until(2, [](const TestClient& c) { return c.row_text(0).find('z') != std::string::npos; }));
    }
    std::remove(pid_file.c_str());
    EXPECT_FALSE(process_exists(stubborn)) << "the program outlived the agent";
}

// 64 KiB of SCREEN_ACTIVATE, each answered with a list of 64 long names, from a client that
// never reads: the agent stops taking its requests once its output is over the limit.
void activate_amplification() {
    AgentConfig config = guarded_config();
    config.screens.clear();
    for (int i = 0; i < 64; ++i) config.screens.push_back(shell_screen(std::string(200, 'a' + i % 26), "exec sleep 600"));
    ForkedServer<AgentServer> agent(std::move(config));
    ASSERT_NE(agent.port(), 0);
    RawPeer attacker(loopback_host(1), agent.port());
    ASSERT_TRUE(attacker.log_in(PASSWORD, BOUND_MS));
    const long before_kib = agent.peak_memory_kib();
    std::vector<std::uint8_t> flood;
    while (flood.size() < 64 * 1024) {
        const auto activate = protocol::build_screen_activate(1);
        flood.insert(flood.end(), activate.begin(), activate.end());
    }
    attacker.send(flood);
    expect_honest_login(agent.port());
    attacker.close();
    expect_honest_login(agent.port());  // the agent has had its turns with the whole flood
    const long growth_kib = agent.peak_memory_kib() - before_kib;
    testing::Test::RecordProperty("peak_growth_kib", static_cast<int>(growth_kib));
    if (!SANITIZED) {
        EXPECT_LT(growth_kib, 24 * 1024) << "peak memory grew by " << growth_kib << " KiB";
    }
}

// SIGTERM with a program that ignores it, a client that never reads and idle connections: the
// agent still exits, within the grace period and a bound.
void agent_sigterm_under_load() {
    AgentConfig config = guarded_config();
    config.limits.program_grace_ms = 1000;
    config.screens = {shell_screen("Busy", "i=0; while :; do i=$((i+1)); printf '\\r%d ' $i; done"),
                      shell_screen("Stubborn", "trap '' HUP TERM; while :; do sleep 1; done")};
    ForkedServer<AgentServer> agent(std::move(config));
    ASSERT_NE(agent.port(), 0);
    RawPeer stalled(loopback_host(1), agent.port());
    ASSERT_TRUE(stalled.log_in(PASSWORD, BOUND_MS));
    stalled.send(protocol::build_screen_start(1));  // and never reads again
    auto idle = connect_peers(agent.port(), 10, 2);
    expect_honest_login(agent.port());
    const auto exit_time = agent.terminate(BOUND_MS);
    ASSERT_TRUE(exit_time) << "the agent did not exit after SIGTERM";
    testing::Test::RecordProperty("sigterm_to_exit_ms", static_cast<int>(exit_time->count()));
}

// A relay that only ever relays to a sink: a listening socket that accepts nothing and reads
// nothing, so whatever is sent towards it stalls once the buffers are full.
struct Sink {
    Sink() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(0x7F000001);
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd, 16);
        socklen_t length = sizeof where;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
        port = ntohs(where.sin_port);
    }
    ~Sink() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

RelayConfig relay_config(std::uint16_t target_port, int max_connections) {
    RelayConfig config;
    config.listen_port = 0;
    config.allowed = {{"127.0.0.1", target_port}};
    config.max_connections = max_connections;
    // These rows flood from a few addresses to fill the relay itself: one address's room for
    // waiting connections is larger than the whole and never binds.
    config.max_waiting_per_address = max_connections + 1;
    return config;
}

// Connects to the relay; true when it greets with PROXY_READY.
bool greeted_by_relay(RawPeer& peer) {
    auto ready = peer.next(QUICK_MS);
    return ready && ready->type == protocol::PROXY_READY;
}

// Connects until the relay greets a client, within a bound: it has room again.
bool relay_serves_again(std::uint16_t port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        RawPeer peer(loopback_host(2), port);
        if (greeted_by_relay(peer)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// At its cap the relay closes a newcomer at once, and takes clients again once one has gone.
void relay_at_its_cap() {
    Sink sink;
    RunningRelay relay(relay_config(sink.port, 2));
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(std::make_unique<RawPeer>(loopback_host(1), relay.port()));
        ASSERT_TRUE(greeted_by_relay(*silent.back()));
    }
    RawPeer refused(loopback_host(1), relay.port());
    EXPECT_FALSE(greeted_by_relay(refused));
    EXPECT_TRUE(refused.wait_for_end(QUICK_MS)) << "a client past the cap was kept waiting";
    silent.front()->close();
    EXPECT_TRUE(relay_serves_again(relay.port()));
}

// The system refuses the relay more threads (a process limit for an unprivileged user): the
// clients it cannot serve are closed, and the relay goes on.
void relay_without_threads() {
    Sink sink;
    ForkedServer<RelayServer> relay(relay_config(sink.port, 100), [] {
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_NPROC, &limit);
        if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(4);
    });
    ASSERT_NE(relay.port(), 0);
    std::vector<std::unique_ptr<RawPeer>> silent;
    int greeted = 0;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawPeer>(loopback_host(1), relay.port()));
        greeted += greeted_by_relay(*silent.back()) ? 1 : 0;
    }
    EXPECT_LT(greeted, 8) << "the process limit did not bind; the row shows nothing";
    silent.clear();
    EXPECT_TRUE(relay_serves_again(relay.port())) << "the relay ended when a thread could not start";
}

// The relay in a child process with 64 descriptors, flooded by more idle clients than they
// could hold: nothing spins, and it serves again once the flood has gone. With the limit known
// at start its cap refuses the rest; with the limit lowered under it, the system does.
void relay_past_the_descriptor_limit(bool limit_known_at_start) {
    Sink sink;
    const std::function<void()> limit = [] { limit_descriptors(64); };
    const std::function<void()> none = [] {};
    ForkedServer<RelayServer> relay(relay_config(sink.port, 1000), limit_known_at_start ? limit : none,
                                    limit_known_at_start ? none : limit);
    ASSERT_NE(relay.port(), 0);
    std::vector<std::unique_ptr<RawPeer>> idle;
    int greeted = 0;
    constexpr int FLOOD = 90;
    for (int i = 0; i < FLOOD; ++i) {
        idle.push_back(std::make_unique<RawPeer>(loopback_host(1 + i % 8), relay.port()));
        greeted += greeted_by_relay(*idle.back()) ? 1 : 0;
    }
    EXPECT_GT(greeted, 0);
    EXPECT_LT(greeted, FLOOD) << "the descriptor limit did not bind; the row shows nothing";
    expect_no_spin(relay, "relay");
    idle.clear();
    EXPECT_TRUE(relay_serves_again(relay.port())) << "the relay stopped serving after the flood";
}

void relay_past_the_limit_with_the_derived_cap() { relay_past_the_descriptor_limit(true); }
void relay_past_the_limit_lowered_under_it() {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors this row takes away";
    relay_past_the_descriptor_limit(false);
}

// SIGTERM while a client floods a target that never reads and another never asks for one: the
// relay exits at once all the same.
void relay_sigterm_with_a_stalled_client() {
    Sink sink;
    ForkedServer<RelayServer> relay(relay_config(sink.port, 100));
    ASSERT_NE(relay.port(), 0);
    RawPeer flooder(loopback_host(1), relay.port());
    ASSERT_TRUE(greeted_by_relay(flooder));
    flooder.send(*protocol::build_proxy_connect("127.0.0.1", sink.port, false));
    const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    std::size_t stalled_rounds = 0;
    for (int i = 0; i < 2000 && stalled_rounds < 20; ++i) {
        if (flooder.send_some(chunk) == 0) {
            ++stalled_rounds;
            std::this_thread::sleep_for(10ms);
        }
    }
    RawPeer silent(loopback_host(2), relay.port());
    ASSERT_TRUE(greeted_by_relay(silent));
    const auto exit_time = relay.terminate(BOUND_MS);
    ASSERT_TRUE(exit_time) << "the relay did not exit after SIGTERM";
    testing::Test::RecordProperty("sigterm_to_exit_ms", static_cast<int>(exit_time->count()));
}

// Every accept fails at once and the listener stays readable (a listener shut down under the
// relay does both): the relay logs it and pauses rather than spinning.
void relay_whose_accepts_keep_failing() {
    Sink sink;
    ForkedServer<RelayServer> relay(relay_config(sink.port, 100), [] {}, [] {
        for (int fd = 0; fd < 1024; ++fd) {
            int listening = 0;
            socklen_t length = sizeof listening;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
                ::shutdown(fd, SHUT_RD);
            }
        }
    });
    ASSERT_NE(relay.port(), 0);
    expect_no_spin(relay, "relay");
}

struct AbuseCase {
    const char* name;
    void (*run)();
};

const AbuseCase abuse_cases[] = {
    {"GuessingFromOneAddress", guessing_from_one_address},
    {"GuessingFromManyAddresses", guessing_from_many_addresses},
    {"ChallengeFishing", challenge_fishing},
    {"IdleConnectionsUpToTheCap", idle_connections_up_to_the_cap},
    {"GuessingPastTheBudget", guessing_past_the_budget},
    {"GuessingFromOneNetwork", guessing_from_one_network},
    {"EvictionIsNoFailure", eviction_is_no_failure},
    {"EvictionTakesTheAddressHoldingMost", eviction_takes_the_address_holding_most},
    {"EvictionTakesTheAddressInBackOff", eviction_takes_the_address_in_back_off},
    {"ChallengeGrace", challenge_grace},
    {"IdleFloodThatCloses", idle_flood_that_closes},
    {"IdleFloodInItsGrace", idle_flood_in_its_grace},
    {"LogBurstsFromOneNetwork", log_bursts_from_one_network},
    {"LogCapWithManyNetworks", log_cap_with_many_networks},
    {"IdlePastTheDescriptorLimitWithTheDerivedCap", idle_past_the_limit_with_the_derived_cap},
    {"IdlePastTheDescriptorLimitWithACapAboveIt", idle_past_the_limit_with_a_cap_above_it},
    {"ScreenProgramIgnoringSignals", screen_program_ignoring_signals},
    {"ActivateAmplification", activate_amplification},
    {"AgentSigtermUnderLoad", agent_sigterm_under_load},
    {"RelayAtItsCap", relay_at_its_cap},
    {"RelayWithoutThreads", relay_without_threads},
    {"RelayPastTheDescriptorLimitWithTheDerivedCap", relay_past_the_limit_with_the_derived_cap},
    {"RelayPastTheDescriptorLimitLoweredUnderIt", relay_past_the_limit_lowered_under_it},
    {"RelaySigtermWithAStalledClient", relay_sigterm_with_a_stalled_client},
    {"RelayWhoseAcceptsKeepFailing", relay_whose_accepts_keep_failing},
};

class Abuse : public testing::TestWithParam<AbuseCase> {};

TEST_P(Abuse, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Attacks, Abuse, testing::ValuesIn(abuse_cases),
                         [](const testing::TestParamInfo<AbuseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnel::agent::test
