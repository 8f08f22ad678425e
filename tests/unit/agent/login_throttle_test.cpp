// The back-off after failed logins, per address, per network and across every address, on a
// clock the test controls.
#include "agent/server/login_throttle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace varnel::agent {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

PeerAddress v4(std::uint32_t address) { return PeerAddress::ipv4(address); }
PeerAddress v6(std::uint8_t network_byte, std::uint8_t host_byte) {
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, network_byte};
    bytes[15] = host_byte;
    return PeerAddress::ipv6(bytes);
}

const auto START = Clock::time_point{} + 1h;

TEST(LoginThrottle, DelaysDoubleForOneAddressOnly) {
    LoginThrottle throttle;
    const auto guesser = v4(0x0A000001), other = v4(0x0A000002);
    EXPECT_EQ(throttle.answer_time(guesser, START), START);

    throttle.record_failure(guesser, START);
    EXPECT_EQ(throttle.answer_time(guesser, START), START + 500ms);
    EXPECT_EQ(throttle.answer_time(other, START), START);

    const auto later = START + 500ms;
    throttle.record_failure(guesser, later);
    EXPECT_EQ(throttle.answer_time(guesser, later), later + 1s);
}

TEST(LoginThrottle, DelayIsCappedAndForgottenAfterQuiet) {
    LoginThrottle throttle;
    auto now = START;
    for (int i = 0; i < 40; ++i) throttle.record_failure(v4(1), now);
    EXPECT_LE(throttle.answer_time(v4(1), now), now + ThrottleSettings{}.max_delay);
    now += ThrottleSettings{}.forget_after + 1s;
    EXPECT_EQ(throttle.answer_time(v4(1), now), now);
}

// A full table keeps every address still held back: it forgets none of them, and a stranger is
// held back too until the first of them is released.
TEST(LoginThrottle, AFullTableKeepsEveryAddressInBackOffAndHoldsStrangersBack) {
    ThrottleSettings settings;
    settings.max_addresses = 4;
    settings.first_delay = 1h;
    settings.max_delay = 1h;
    settings.failures_per_minute = 0;
    LoginThrottle throttle(settings);
    auto now = START;
    for (std::uint32_t host = 1; host <= 5; ++host) {
        throttle.record_failure(v4(host << 8), now);  // networks of their own
        now += 1s;
    }
    EXPECT_EQ(throttle.tracked_addresses(), 4u);
    for (std::uint32_t host = 1; host <= 5; ++host) {
        EXPECT_GT(throttle.answer_time(v4(host << 8), now), now) << "address " << host << " escaped its back-off";
    }
    EXPECT_EQ(throttle.answer_time(v4(99 << 8), now), START + 1h) << "a stranger waits for the first release";
    // Once an address is out of back-off its place may go to a newcomer.
    now = START + 1h + 1s;
    throttle.record_failure(v4(6 << 8), now);
    EXPECT_GT(throttle.answer_time(v4(6 << 8), now), now);
    EXPECT_EQ(throttle.answer_time(v4(99 << 8), now), now);
}

// One failure from each of many addresses: the neighbours of a network that keeps failing, and
// then everyone, are held back; an address that logged in lately is slowed by nobody else.
struct SpreadCase {
    const char* name;
    int networks;               // the guessers' /24s (or /64s), taken in turn
    bool ipv6;
    int free_failures;
    int budget;                 // failures a minute; 0: none
    bool stranger_held;         // a fresh address in the guessers' first network
    bool outsider_held;         // a fresh address in a network no guesser used
};

const SpreadCase spread_cases[] = {
    {"a network past its free failures", 1, false, 8, 0, true, false},
    {"an IPv6 /64 the same", 1, true, 8, 0, true, false},
    {"many networks within their free failures and no budget", 40, false, 8, 0, false, false},
    {"many networks past the budget", 40, false, 8, 30, true, true},
};

TEST(LoginThrottle, NetworksAndTheBudgetHoldBackFreshAddresses) {
    for (const auto& c : spread_cases) {
        SCOPED_TRACE(c.name);
        ThrottleSettings settings;
        settings.network_free_failures = c.free_failures;
        settings.failures_per_minute = c.budget;
        LoginThrottle throttle(settings);
        auto address = [&](int network, int host) {
            return c.ipv6 ? v6(static_cast<std::uint8_t>(network), static_cast<std::uint8_t>(host))
                          : v4(0x0A000000u | static_cast<std::uint32_t>(network) << 8 | static_cast<std::uint32_t>(host));
        };
        const auto regular = address(200, 1);
        throttle.record_success(regular, START);
        for (int i = 0; i < 40; ++i) throttle.record_failure(address(i % c.networks, 1 + i / c.networks), START);
        const auto now = START + 1ms;
        EXPECT_EQ(throttle.answer_time(address(0, 250), now) > now, c.stranger_held);
        EXPECT_EQ(throttle.answer_time(address(199, 1), now) > now, c.outsider_held);
        EXPECT_EQ(throttle.answer_time(regular, now), now) << "an address that logged in was slowed by others";
    }
}

// The budget spreads failures out: a minute's worth at once, then one per share of the minute.
TEST(LoginThrottle, TheBudgetLetsFailuresThroughAtItsRate) {
    ThrottleSettings settings;
    settings.failures_per_minute = 30;
    LoginThrottle throttle(settings);
    const auto fresh = v4(0xC0000201);
    for (std::uint32_t i = 0; i < 30; ++i) throttle.record_failure(v4(0x0A000000 | i << 8), START);
    EXPECT_EQ(throttle.answer_time(fresh, START), START);
    throttle.record_failure(v4(0x0B000000), START);
    EXPECT_EQ(throttle.answer_time(fresh, START), START + 2s);
    EXPECT_EQ(throttle.answer_time(fresh, START + 2s), START + 2s);
}

// Past the budget, a newcomer from a network no guesser used gets its challenge at once, and
// its right answer needs nothing more; a guesser that hangs up on its wrong answer gets its
// next challenge, and its network theirs, no sooner than the verdict it did not wait for.
TEST(LoginThrottle, TheBudgetHoldsVerdictsNotChallenges) {
    LoginThrottle throttle;  // 30 failures a minute
    const auto newcomer = v4(0xC0000201);
    for (std::uint32_t i = 0; i < 40; ++i) throttle.record_failure(v4(0x0A000000 | i << 8 | 1), START);
    EXPECT_EQ(throttle.greeting_time(newcomer, START), START) << "the budget held a newcomer's challenge";
    EXPECT_FALSE(throttle.throttled(newcomer, START));
    EXPECT_EQ(throttle.answer_time(newcomer, START), START + 20s) << "a wrong answer's verdict waits for the budget";

    const auto guesser = v4(0x0A002701);     // the last to fail
    const auto neighbour = v4(0x0A002702);   // its /24
    const auto verdict = throttle.answer_time(guesser, START);
    EXPECT_GE(verdict, START + 20s);
    EXPECT_EQ(throttle.greeting_time(guesser, START + 1s), verdict);
    EXPECT_EQ(throttle.greeting_time(neighbour, START + 1s), verdict);
    EXPECT_EQ(throttle.greeting_time(guesser, verdict), verdict);
}

// Challenges taken and left: a few are free, then only that address waits; its network, the
// budget and an address that logged in hear nothing of them. Eighty of them from one /24 leave
// a newcomer from another network, and its verdict, untouched.
TEST(LoginThrottle, AbandonedChallengesCountLightlyForTheirAddressAlone) {
    ThrottleSettings settings;
    LoginThrottle throttle(settings);
    const auto idle = v4(0x0A000001);
    for (int i = 0; i < settings.free_abandons; ++i) throttle.record_abandoned(idle, START);
    EXPECT_EQ(throttle.greeting_time(idle, START), START);
    throttle.record_abandoned(idle, START);
    EXPECT_EQ(throttle.greeting_time(idle, START), START + settings.first_delay);

    for (std::uint32_t i = 0; i < 80; ++i) throttle.record_abandoned(v4(0x0A000100 | (i % 40)), START);
    const auto neighbour = v4(0x0A0001F0), outsider = v4(0xC0000201);
    EXPECT_EQ(throttle.greeting_time(neighbour, START), START);
    EXPECT_EQ(throttle.greeting_time(outsider, START), START);
    EXPECT_EQ(throttle.answer_time(outsider, START), START) << "abandons spent the budget";
}

struct RangeCase {
    const char* range;
    const char* inside;
    const char* outside;
};

PeerAddress parse_peer(const char* text) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return PeerAddress::ipv4(ntohl(v4.s_addr));
    inet_pton(AF_INET6, text, &v6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6, 16);
    return PeerAddress::ipv6(bytes);
}

TEST(AddressRange, HoldsItsNetworkAndNothingElse) {
    const RangeCase cases[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.8"},
        {"192.0.2.0/24", "192.0.2.255", "192.0.3.0"},
        {"10.0.0.0/9", "10.127.0.1", "10.128.0.1"},
        {"0.0.0.0/0", "203.0.113.9", "2001:db8::1"},
        {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
        {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.6"},
        {"::/0", "2001:db8::1", "192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto range = AddressRange::parse(c.range);
        ASSERT_TRUE(range);
        EXPECT_TRUE(range->contains(parse_peer(c.inside)));
        EXPECT_FALSE(range->contains(parse_peer(c.outside)));
    }
}

}  // namespace
}  // namespace varnel::agent
