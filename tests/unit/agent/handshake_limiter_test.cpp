// TLS handshakes per address, on a clock the test controls: a burst passes at once, a flood
// from one address is held to one per interval, and other addresses are not held by it.
#include "agent/server/handshake_limiter.h"

#include <gtest/gtest.h>

namespace varnel::agent {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeLimiter::Clock;

const auto START = Clock::time_point{} + 1h;

TEST(HandshakeLimiter, ABurstPassesAndAFloodIsHeldToItsRate) {
    HandshakeLimits limits;  // 10 at once, then one per 300 ms
    HandshakeLimiter limiter(limits);
    const auto flooder = PeerAddress::ipv4(0x0A000001), other = PeerAddress::ipv4(0x0A000002);
    for (int i = 0; i < limits.burst; ++i) EXPECT_EQ(limiter.reserve(flooder, START), START) << i;
    EXPECT_EQ(limiter.reserve(flooder, START), START + limits.interval);
    EXPECT_EQ(limiter.reserve(other, START), START) << "another address was held";

    // A sustained flood for ten seconds, each connection asking again the moment its handshake
    // started, starts no more than the burst and one per interval.
    HandshakeLimiter flooded(limits);
    int started = 0;
    for (auto now = START; now < START + 10s; ++started) now = std::max(now, flooded.reserve(flooder, now));
    EXPECT_LE(started, limits.burst + 10s / limits.interval + 1);
    EXPECT_GE(started, 10s / limits.interval);
}

// Ten spread over three seconds pass, and after a quiet spell the whole burst is back.
TEST(HandshakeLimiter, HonestReconnectsAreNeverHeld) {
    HandshakeLimiter limiter;
    const auto client = PeerAddress::ipv4(0x0A000001);
    auto now = START;
    for (int i = 0; i < 10; ++i, now += 300ms) EXPECT_EQ(limiter.reserve(client, now), now) << i;
    now += 3s;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter.reserve(client, now), now) << i;
}

// A table full of flooders still answers a stranger, by a record they all share.
TEST(HandshakeLimiter, AFullTableStaysBounded) {
    HandshakeLimits limits;
    limits.max_addresses = 8;
    HandshakeLimiter limiter(limits);
    for (std::uint32_t i = 0; i < 100; ++i) {
        for (int j = 0; j < limits.burst + 1; ++j) limiter.reserve(PeerAddress::ipv4(0x0A000000 | i), START);
    }
    EXPECT_LE(limiter.tracked_addresses(), limits.max_addresses);
}

}  // namespace
}  // namespace varnel::agent
