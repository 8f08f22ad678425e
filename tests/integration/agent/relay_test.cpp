// varnel-relay on loopback: the greeting, forwarding to an agent, refusals and half-closes.
#include "agent/relay/relay_server.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "abuse_peers.h"
#include "protocol/relay_refusal.h"
#include "agent_test_client.h"
#include "support/loopback_server.h"

namespace varnel::agent::test {
namespace {

using namespace protocol;

// Connects to the relay, checks its greeting and asks for the target.
void ask_relay(TestClient& client, std::uint16_t target_port, bool spx = false) {
    auto ready = client.next();
    // A failed ASSERT leaves only this helper; the test that called it carries on and meets the
    // failure at its own next step.
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->type, PROXY_READY);
    client.send(*build_proxy_connect("127.0.0.1", target_port, spx));
}

// After the connect request the client talks to the relay just as it would to the agent. Login,
// screen start and acknowledged updates make several round trips, so both directions are
// exercised.
TEST(Relay, ForwardsAWholeSessionToTheAgent) {
    RunningAgent agent({shell_screen("Main", "printf HELLO; exec sleep 600")});
    RunningRelay relay({{"127.0.0.1", agent.port()}});
    TestClient client(relay.port());
    ask_relay(client, agent.port());
    ASSERT_TRUE(client.log_in());
    client.send(build_screen_start(1));
    // The text may arrive spread over more than one update, so the condition is tried again after
    // each one has been applied and acknowledged.
    EXPECT_TRUE(client.watch_until(1, [](const TestClient& c) {
        return c.row_text(0).find("HELLO") != std::string::npos;
    }));
}

TEST(Relay, RefusesSpxAndTargetsOutsideTheAllowList) {
    RunningAgent agent({shell_screen("Main", "exec sleep 600")});
    RunningRelay relay({{"127.0.0.1", agent.port()}});
    struct Case {
        const char* name;
        std::uint16_t port;
        bool spx;
    };
    // Each case departs from the allowed entry in one respect: the first has the right port but
    // asks for SPX, the second asks for TCP one port too high. The sum is an int, hence the cast.
    const Case cases[] = {
        {"SPX to an allowed port", agent.port(), true},
        {"TCP to a port not allowed", static_cast<std::uint16_t>(agent.port() + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(relay.port());
        ask_relay(client, c.port, c.spx);
        EXPECT_FALSE(client.next());  // no challenge: the connection just ends
        // next() also returns none when its bound passes, so this is what shows that the
        // connection really ended.
        EXPECT_TRUE(client.wait_for_end());
    }
}

TEST(Relay, PassesOnTheServersHalfCloseAndKeepsTheOtherDirection) {
    varnel::test::LoopbackServer server;
    RunningRelay relay({{"127.0.0.1", server.port()}});
    TestClient client(relay.port());
    ask_relay(client, server.port());
    ASSERT_TRUE(server.wait_for_client());
    // The packet and the close follow each other directly, so the relay has to deliver the bytes
    // it holds before it passes the end on.
    server.send_packet(AUTH_CHALLENGE, 0, {1, 2, 3, 4});
    server.close();

    auto challenge = client.next();
    ASSERT_TRUE(challenge && challenge->type == AUTH_CHALLENGE);
    // Seeing the end does not make TestClient close its own socket, which is why it can still send
    // afterwards.
    EXPECT_TRUE(client.wait_for_end());
    client.send(build_screen_start(7));  // the client's direction is still open
    ASSERT_TRUE(server.wait_for_packets(1));
    EXPECT_EQ(server.packets()[0].type, SCREEN_START);
    EXPECT_EQ(server.packets()[0].parameter, 7u);
}

// The client's host text is its own: the log shows it escaped, and a name that no entry could
// match is refused without being looked up.
TEST(Relay, NeitherLogsRawClientTextNorResolvesNamesNoEntryCouldMatch) {
    // Declared before the relay so that it is destroyed after it, once the relay's thread has been
    // joined.
    LogCapture log;
    // The entry and the requests below share port 9, so the host text alone decides the refusals.
    RunningRelay relay({{"localhost", 9}});
    struct Case {
        const char* name;
        std::string host;
        const char* logged;
    };
    // In the first case byte 0x1b must be logged as the four characters \x1b and the newline as
    // \x0a, which keeps the entry on one line; the :9 after it is the port asked for. The
    // 256-character host fails earlier, as a malformed request, and is not reported as a target
    // that is not allowed.
    const Case cases[] = {
        {"control bytes", "evil\x1b[2J\nrelay: forged line", "evil\\x1b[2J\\x0arelay: forged line:9 is not allowed"},
        {"a name no entry names", "no-such-host.invalid", "target no-such-host.invalid:9 is not allowed"},
        {"a host longer than a name can be", std::string(256, 'h'), "refused: malformed connect request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(relay.port());
        auto ready = client.next();
        ASSERT_TRUE(ready && ready->type == PROXY_READY);
        client.send(*build_proxy_connect(c.host, 9, false));
        EXPECT_TRUE(client.wait_for_end());
        EXPECT_TRUE(log.wait_for(c.logged, BOUND_MS)) << log.text();
    }
    // Finding the escaped text does not rule out a raw copy elsewhere, so the whole log is
    // searched after the last case.
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
    EXPECT_EQ(log.text().find("forged line\n"), std::string::npos);
}

// A client that asks why hears the reason before the relay closes; one that does not ask (every
// client of the original kind) gets the close alone, as before.
TEST(Relay, TellsAClientThatAsksWhyItRefused) {
    LogCapture log;
    platform::Socket closed = platform::Socket::listen_tcp(platform::ipv4_loopback, 0, 1);
    // The number must be read while the socket is still bound. Listening on port 0 and closing
    // again gives a port where a connect is refused at once.
    const std::uint16_t closed_port = closed.local_port();
    closed.close();  // nothing listens there now
    RunningRelay relay({{"127.0.0.1", closed_port}});
    struct Case {
        const char* name;
        std::uint16_t port;
        bool spx;
        const char* reason;
    };
    // Port 9 is turned away by the allow list. The other two cases use the allowed port, so there
    // the SPX flag or the failed connect is the only possible reason.
    const Case cases[] = {
        {"a target not allowed", 9, false, "target not allowed"},
        {"SPX", closed_port, true, "SPX is not supported"},
        {"nothing listening", closed_port, false, "connection refused"},
    };
    for (const Case& c : cases) {
        for (const bool asks : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (asks ? ", asking why" : ", not asking"));
            TestClient client(relay.port());
            ASSERT_TRUE(client.next());  // PROXY_READY
            client.send(asks ? *build_proxy_connect_asking_why("127.0.0.1", c.port, c.spx)
                             : *build_proxy_connect("127.0.0.1", c.port, c.spx));
            if (asks) {
                auto refused = client.next();
                ASSERT_TRUE(refused);
                // Comparing with an optional makes a message that does not parse as a refusal fail
                // the check, with nothing dereferenced.
                EXPECT_EQ(parse_proxy_refused(*refused), std::optional<std::string>(c.reason));
            }
            EXPECT_TRUE(client.wait_for_end());
        }
    }
}

// A target that records the first bytes it is sent, raw: a PROXY header is no packet.
class RawTarget {
public:
    RawTarget() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(0x7F000001);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 4);
        // The port was left at 0, so bind() picked a free one; getsockname() writes it into the
        // same structure, in network order.
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
    }
    // The object owns both descriptors, but the second exists only once first_bytes() has accepted
    // a connection.
    ~RawTarget() {
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // The first `count` bytes of the first connection, or fewer when the bound passed.
    std::vector<std::uint8_t> first_bytes(std::size_t count) {
        // One deadline covers the accept and all the reads, so a sender that trickles bytes cannot
        // stretch the wait beyond the bound.
        const auto deadline = AbuseClock::now() + std::chrono::milliseconds(BOUND_MS);
        // Rounding up turns 0.4 ms left into a wait of 1 ms instead of a busy loop of zero waits.
        // The floor of 0 matters because poll() takes a negative timeout as no limit at all.
        const auto left = [&] {
            return static_cast<int>(std::max<long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(deadline - AbuseClock::now()).count()));
        };
        pollfd waiting{fd_, POLLIN, 0};
        // The accepted connection is kept in client_, so a second call would accept nothing new
        // and go on reading where the first one stopped.
        if (client_ < 0 && ::poll(&waiting, 1, left()) == 1) client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<std::uint8_t> bytes;
        while (client_ >= 0 && bytes.size() < count) {
            pollfd ready{client_, POLLIN, 0};
            if (::poll(&ready, 1, left()) != 1) break;
            std::uint8_t buffer[256];
            // Each read is capped at what is still wanted, so the result never exceeds the count:
            // for 300 bytes, a full first read of 256 leaves at most 44 for the next.
            const ssize_t got = ::recv(client_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            // An orderly close gives 0 and an error gives -1; either way the caller gets what had
            // arrived and sees the shortfall in the size.
            if (got <= 0) break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

private:
    int fd_ = -1;
    int client_ = -1;
    // Host order, ready to be put into a connect request or an allow-list entry.
    std::uint16_t port_ = 0;
};

// What a server that trusts the relay reads of a PROXY v2 header: none unless the bytes are
// one, whole, for TCP over IPv4.
struct ProxyHeader {
    // Addresses and ports are held in host order, so they compare directly with values such as
    // 0x7F000001.
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
};
// Twelve bytes of signature, two of version, command and family, two of length, then 4 + 4 + 2 + 2
// bytes of addresses and ports: 16 + 12 = 28.
constexpr std::size_t PROXY_V2_IPV4_SIZE = 28;

std::optional<ProxyHeader> read_proxy_v2(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::array<std::uint8_t, 12> signature = {'\r', '\n', '\r', '\n', 0,   '\r',
                                                               '\n', 'Q',  'U',  'I',  'T', '\n'};
    // The size is checked first because the reads below reach byte 27. Longer input is accepted,
    // since the client's own bytes follow the header.
    if (bytes.size() < PROXY_V2_IPV4_SIZE || !std::equal(signature.begin(), signature.end(), bytes.begin())) {
        return std::nullopt;
    }
    // Reads a big-endian number of at most four bytes: 0x00 0x0C gives 0, then 0 << 8 | 12 = 12,
    // and 7F 00 00 01 gives 0x7F000001.
    const auto be = [&](std::size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
        return value;
    };
    // Version 2 and PROXY; TCP over IPv4; twelve bytes of addresses.
    if (bytes[12] != 0x21 || bytes[13] != 0x11 || be(14, 2) != 12) return std::nullopt;
    // Both addresses come before both ports: the source at 16, the destination at 20, then their
    // ports at 24 and 26.
    return ProxyHeader{be(16, 4), be(20, 4), static_cast<std::uint16_t>(be(24, 2)),
                       static_cast<std::uint16_t>(be(26, 2))};
}

// Only the targets named for it get the header, and it comes before the client's first byte.
TEST(Relay, SendsTheProxyHeaderOnlyToTargetsNamedForIt) {
    struct Case {
        const char* name;
        const char* header_target;  // "%u" stands for the target's port
        bool header;
    };
    // The target's port is known only once it listens inside the loop, so the entries are
    // templates. An entry for port 1 names the right host but must not bring the header.
    const Case cases[] = {
        {"named by address and port", "127.0.0.1:%u", true},
        {"any host on its port", "*:%u", true},
        {"another port", "127.0.0.1:1", false},
        {"none named", nullptr, false},
    };
    const std::vector<std::uint8_t> first_packet = build_screen_start(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawTarget target;
        RelayConfig config;
        config.listen_port = 0;
        config.allowed = {{"127.0.0.1", target.port()}};
        if (c.header_target) {
            char text[64];
            // With port 40000, "*:%u" becomes "*:40000". A template without %u simply leaves the
            // extra argument unused.
            std::snprintf(text, sizeof text, c.header_target, static_cast<unsigned>(target.port()));
            RelayTarget named;
            ASSERT_TRUE(parse_relay_target(text, named));
            // A wildcard does not cover loopback unless this is set, as LoopbackOnlyWhenNamed
            // shows for the allow list, and the target here listens on loopback.
            named.reaches_loopback = true;
            config.proxy_header_targets = {named};
        }
        RunningRelay relay(std::move(config));
        RawPeer client(loopback_host(7), relay.port());
        auto ready = client.next(BOUND_MS);
        ASSERT_TRUE(ready && ready->type == PROXY_READY);
        client.send(*build_proxy_connect("127.0.0.1", target.port(), false));
        // Sent without waiting for the relay to reach the target, so these bytes may already be at
        // the relay when it connects on; the header must still go out ahead of them.
        client.send(first_packet);

        // With a header the packet has to start at offset 28, without one at offset 0, and the
        // total read is 28 bytes longer or exactly the packet.
        const std::size_t header_size = c.header ? PROXY_V2_IPV4_SIZE : 0;
        const auto bytes = target.first_bytes(header_size + first_packet.size());
        ASSERT_EQ(bytes.size(), header_size + first_packet.size());
        EXPECT_TRUE(std::equal(first_packet.begin(), first_packet.end(), bytes.begin() + header_size));
        const auto header = read_proxy_v2(bytes);
        ASSERT_EQ(header.has_value(), c.header);
        if (!header) continue;
        EXPECT_EQ(header->source, loopback_host(7));
        EXPECT_EQ(header->source_port, client.local_port());
        // The destination is the address and port where the client reached the relay, not the
        // target it asked for, hence relay.port() here.
        EXPECT_EQ(header->destination, 0x7F000001u);
        EXPECT_EQ(header->destination_port, relay.port());
    }
}

// One address may keep only a few connections waiting for their connect request: the oldest
// waiting one makes room, one already relayed is never taken, and other addresses are served.
TEST(Relay, EvictsTheOldestWaitingConnectionOfAnAddressAtItsCap) {
    varnel::test::LoopbackServer server;
    RelayConfig config;
    config.listen_port = 0;
    config.allowed = {{"127.0.0.1", server.port()}};
    // The relayed connection no longer counts as waiting, so "oldest" and "older" fill the two
    // places and "newest" is the third that forces one out.
    config.max_waiting_per_address = 2;
    config.connect_request_timeout_ms = 60 * BOUND_MS;  // only an eviction ends a waiting one here
    RunningRelay relay(std::move(config));
    const auto greeted = [](RawPeer& peer) {
        auto ready = peer.next(BOUND_MS);
        return ready && ready->type == PROXY_READY;
    };

    RawPeer relayed(loopback_host(5), relay.port());
    ASSERT_TRUE(greeted(relayed));
    relayed.send(*build_proxy_connect("127.0.0.1", server.port(), false));
    // The relay must have connected on before the others arrive. Until then this connection is
    // itself waiting, and as the oldest it would be the one to go.
    ASSERT_TRUE(server.wait_for_client());
    RawPeer oldest(loopback_host(5), relay.port());
    // Each peer is greeted before the next one connects, which fixes the order in which the relay
    // sees them.
    ASSERT_TRUE(greeted(oldest));
    RawPeer older(loopback_host(5), relay.port());
    ASSERT_TRUE(greeted(older));
    RawPeer newest(loopback_host(5), relay.port());
    ASSERT_TRUE(greeted(newest));

    EXPECT_TRUE(oldest.wait_for_end(BOUND_MS)) << "the oldest waiting connection was kept";
    RawPeer elsewhere(loopback_host(6), relay.port());
    EXPECT_TRUE(greeted(elsewhere));
    // Looked at only after the eviction and a later greeting, when the relay has already dealt
    // with the newest connection.
    EXPECT_FALSE(older.ended() || newest.ended());
    // A message carried from the server to the client proves the relayed link still works, which
    // is more than its not having been closed.
    server.send_packet(AUTH_CHALLENGE, 0, {1, 2, 3, 4});
    auto challenge = relayed.next(BOUND_MS);
    EXPECT_TRUE(challenge && challenge->type == AUTH_CHALLENGE) << "the relayed connection was taken";
}

TEST(RelayTargets, MatchByTextAddressOrWildcard) {
    // An empty host stands for any host and port 0 for any port. One matching entry is enough.
    const std::vector<RelayTarget> allowed = {{"", 2034}, {"srv", 0}, {"10.0.0.5", 9000}};
    struct Case {
        const char* host;
        std::uint32_t address;
        std::uint16_t port;
        bool allowed;
    };
    const Case cases[] = {
        {"anything", 0x01020304, 2034, true},
        {"anything", 0x01020304, 2035, false},
        {"srv", 0x01020304, 5, true},
        {"other", 0x0A000005, 9000, true},  // resolved to the listed address
        {"other", 0x0A000006, 9000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_target_allowed(allowed, c.host, c.address, c.port), c.allowed)
            << c.host << ":" << c.port;
    }
}

// This machine's loopback and the unspecified address are reached only through an entry that
// names them, or through the default a relay on loopback starts with.
TEST(RelayTargets, LoopbackOnlyWhenNamed) {
    const RelayTarget any_host{"", 2034};
    const RelayTarget loopback_default{"", 2034, true};
    const RelayTarget named_address{"127.0.0.1", 2034};
    const RelayTarget named_host{"localhost", 2034};
    struct Case {
        const char* name;
        RelayTarget entry;
        const char* host;
        std::uint32_t address;
        bool allowed;
    };
    const Case cases[] = {
        {"wildcard, loopback address", any_host, "127.0.0.1", 0x7F000001, false},
        {"wildcard, other loopback address", any_host, "127.1.2.3", 0x7F010203, false},
        {"wildcard, name resolving to loopback", any_host, "localhost", 0x7F000001, false},
        {"wildcard, unspecified address", any_host, "0.0.0.0", 0, false},
        {"wildcard, another host", any_host, "10.0.0.5", 0x0A000005, true},
        {"default on loopback", loopback_default, "127.0.0.1", 0x7F000001, true},
        {"named by address", named_address, "127.0.0.1", 0x7F000001, true},
        {"named by host", named_host, "localhost", 0x7F000001, true},
        {"named host, asked by address", named_host, "127.0.0.1", 0x7F000001, false},
    };
    for (const auto& c : cases) {
        // Every entry above has port 2034 too, so the answer rests on host and address alone.
        EXPECT_EQ(relay_target_allowed({c.entry}, c.host, c.address, 2034), c.allowed) << c.name;
    }
}

TEST(RelayTargets, ResolvesOnlyNamesAnEntryCouldMatch) {
    struct Case {
        const char* name;
        std::vector<RelayTarget> allowed;
        const char* host;
        std::uint16_t port;
        bool resolves;
    };
    const Case cases[] = {
        {"named host", {{"srv", 2034}}, "srv", 2034, true},
        {"another name", {{"srv", 2034}}, "other", 2034, false},
        {"named host, another port", {{"srv", 2034}}, "srv", 2035, false},
        {"wildcard host", {{"", 2034}}, "other", 2034, true},
        {"an address entry may be its address", {{"10.0.0.5", 2034}}, "other", 2034, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_may_resolve(c.allowed, c.host, c.port), c.resolves) << c.name;
    }
}

// A text that does not parse fails the test by name but still returns the default address, so the
// rest of the table runs.
platform::IpAddress ip(const char* text) {
    platform::IpAddress address;
    EXPECT_TRUE(platform::parse_ip_address(text, address)) << text;
    return address;
}

// Builds entries through the real parser, so a table using it tests the written form as well as
// the matching.
RelayTarget entry(const std::string& text) {
    RelayTarget target;
    EXPECT_TRUE(parse_relay_target(text, target)) << text;
    return target;
}

// IPv6 entries, networks, and the loopback rule for every way of writing this machine: a carried
// IPv4 address (::ffff:127.0.0.1) is judged as the IPv4 address, so it cannot pass a wildcard.
TEST(RelayTargets, Ipv6EntriesNetworksAndCarriedAddresses) {
    struct Case {
        const char* name;
        // The port follows the last colon, so "::1:2034" is ::1 on port 2034 and "fd00::/8:2034"
        // is a network on that port. A * in its place means any port.
        const char* entry;
        const char* host;  // as the client sent it
        // What the host resolves to, given separately because the two may be written differently:
        // "::0:1" is the address ::1.
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"wildcard, IPv6 loopback", "*:2034", "::1", "::1", false},
        {"wildcard, IPv6 unspecified", "*:2034", "::", "::", false},
        {"wildcard, carried loopback", "*:2034", "::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
        {"wildcard, carried unspecified", "*:2034", "::ffff:0.0.0.0", "::ffff:0.0.0.0", false},
        {"wildcard, another IPv6 host", "*:2034", "2001:db8::5", "2001:db8::5", true},
        {"named in brackets, asked bare", "[::1]:2034", "::1", "::1", true},
        {"named in brackets, asked in brackets", "[::1]:2034", "[::1]", "::1", true},
        {"named bare", "::1:2034", "::1", "::1", true},
        {"named, written otherwise", "[0:0::1]:2034", "::0:1", "::1", true},
        {"named IPv6, another address", "[::1]:2034", "::2", "::2", false},
        {"named IPv4, asked as carried", "10.0.0.5:2034", "::ffff:10.0.0.5", "::ffff:10.0.0.5", true},
        {"named IPv4 loopback, asked as carried", "127.0.0.1:2034", "::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"IPv6 network, inside", "[2001:db8::/32]:*", "2001:db8:ffff::1", "2001:db8:ffff::1", true},
        {"IPv6 network, outside", "[2001:db8::/32]:*", "2001:db9::1", "2001:db9::1", false},
        {"IPv6 network without brackets", "fd00::/8:2034", "fd12::1", "fd12::1", true},
        {"IPv4 network, inside", "10.0.0.0/8:2034", "10.9.9.9", "10.9.9.9", true},
        {"IPv4 network, carried address inside", "10.0.0.0/8:2034", "::ffff:10.9.9.9", "::ffff:10.9.9.9", true},
        {"carried network is the IPv4 network", "[::ffff:10.0.0.0/104]:2034", "10.9.9.9", "10.9.9.9", true},
        {"every IPv4 address is no way to loopback", "0.0.0.0/0:2034", "127.0.0.1", "127.0.0.1", false},
        {"every IPv6 address is no way to loopback", "[::/0]:2034", "::1", "::1", false},
        {"every IPv4 address, not through a carried one", "0.0.0.0/0:2034", "::ffff:127.0.0.1", "::ffff:127.0.0.1", false},
        {"a loopback network names loopback", "127.0.0.0/8:2034", "127.0.0.2", "127.0.0.2", true},
        {"the IPv6 loopback network names it", "[::1/128]:2034", "::1", "::1", true},
        {"never across families", "10.0.0.0/8:2034", "fd00::1", "fd00::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relay_target_allowed({entry(c.entry)}, c.host, ip(c.address), 2034), c.allowed) << c.name;
    }
}

TEST(RelayTargets, MalformedIpv6EntriesAreRefused) {
    // In turn: no port, an unclosed bracket, text between bracket and port, an empty address, port
    // 0, a prefix beyond 128 bits, a prefix that is no number, a carried network cut off inside
    // its 96-bit prefix, and doubled brackets. Port 0 is refused in text although the struct uses
    // 0 for any port; the written form for that is *.
    for (const char* text : {"[::1]", "[::1:2034", "[::1]x:2034", "[]:2034", "[::1]:0", "[fe80::/200]:*",
                             "fe80::/x:*", "[::ffff:10.0.0.0/64]:*", "[[::1]]:2034"}) {
        RelayTarget target;
        EXPECT_FALSE(parse_relay_target(text, target)) << text;
    }
}

}  // namespace
}  // namespace varnel::agent::test
