// The back-off after failed logins, per address, on a clock the test controls.
#include "agent/login_throttle.h"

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
    EXPECT_LE(throttle.answer_time(1, now), now + LoginThrottle::MAX_DELAY);
    now += LoginThrottle::FORGET_AFTER + 1s;
    EXPECT_EQ(throttle.answer_time(1, now), now);
}

}  // namespace
}  // namespace varnel::agent
