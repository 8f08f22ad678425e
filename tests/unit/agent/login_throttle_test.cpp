// The back-off after failed logins, per address, on a clock the test controls.
#include "agent/server/login_throttle.h"

#include <gtest/gtest.h>

namespace varnel::agent {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, DelaysDoubleForOneAddressOnly) {
    LoginThrottle throttle;
    const auto start = Clock::time_point{} + 1h;
    constexpr std::uint32_t guesser = 0x0A000001, other = 0x0A000002;
    EXPECT_EQ(throttle.answer_time(guesser, start), start);

    throttle.record_failure(guesser, start);
    EXPECT_EQ(throttle.answer_time(guesser, start), start + 500ms);
    EXPECT_EQ(throttle.answer_time(other, start), start);

    const auto later = start + 500ms;
    throttle.record_failure(guesser, later);
    EXPECT_EQ(throttle.answer_time(guesser, later), later + 1s);
}

TEST(LoginThrottle, DelayIsCappedAndForgottenAfterQuiet) {
    LoginThrottle throttle;
    auto now = Clock::time_point{} + 1h;
    for (int i = 0; i < 40; ++i) throttle.record_failure(1, now);
    EXPECT_LE(throttle.answer_time(1, now), now + ThrottleSettings{}.max_delay);
    now += ThrottleSettings{}.forget_after + 1s;
    EXPECT_EQ(throttle.answer_time(1, now), now);
}

// A full table makes room by forgetting its oldest address, not every address at once.
TEST(LoginThrottle, AFullTableForgetsTheOldestAddressOnly) {
    ThrottleSettings settings;
    settings.max_addresses = 4;
    settings.first_delay = 1h;
    settings.max_delay = 1h;
    LoginThrottle throttle(settings);
    auto now = Clock::time_point{} + 1h;
    for (std::uint32_t address = 1; address <= 5; ++address) {
        throttle.record_failure(address, now);
        now += 1s;
    }
    EXPECT_EQ(throttle.tracked_addresses(), 4u);
    EXPECT_EQ(throttle.answer_time(1, now), now) << "the oldest address is forgotten";
    for (std::uint32_t address = 2; address <= 5; ++address) {
        EXPECT_GT(throttle.answer_time(address, now), now) << "address " << address << " lost its back-off";
    }
}

}  // namespace
}  // namespace varnel::agent
