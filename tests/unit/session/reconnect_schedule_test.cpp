// The waits of --reconnect on a clock of the test's own: doubling within an outage, carried over
// past sessions that end at once, afresh only after a session that lasted.
#include "session/reconnect_delays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace varnel::session {
namespace {

using std::chrono::milliseconds;
using Clock = ReconnectSchedule::Clock;

constexpr double NO_SPREAD = 0.5;  // the middle of the spread: the plain doubling

TEST(ReconnectDelay, DoublesUpToTheLongestAndSpreadsByATenthEitherWay) {
    const ReconnectDelays delays;
    std::vector<int> waits;
    for (int attempt = 0; attempt < 8; ++attempt) waits.push_back(reconnect_delay_ms(attempt, delays, NO_SPREAD));
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    EXPECT_EQ(reconnect_delay_ms(2, delays, 0.0), 3600);
    EXPECT_EQ(reconnect_delay_ms(2, delays, 1.0), 4400);
    EXPECT_EQ(reconnect_delay_ms(9, delays, 1.0), 30000) << "the spread never passes the longest";
    EXPECT_EQ(reconnect_delay_ms(1000000, delays, NO_SPREAD), 30000);
}

// Each step is one outage's first wait after a session of the given length (none for the very
// first outage), then the waits of its failed attempts.
struct OutageStep {
    std::optional<milliseconds> session;
    int failed_attempts;
    std::vector<int> waits;
};

struct ScheduleCase {
    const char* name;
    std::vector<OutageStep> steps;
};

const ScheduleCase CASES[] = {
    {"a server that drops every login at once: the waits go on doubling",
     {{std::nullopt, 0, {1000}},
      {milliseconds(50), 0, {2000}},
      {milliseconds(50), 0, {4000}},
      {milliseconds(50), 0, {8000}},
      {milliseconds(50), 0, {16000}},
      {milliseconds(50), 0, {30000}},
      {milliseconds(50), 0, {30000}}}},
    {"a session that lasted starts the next outage afresh",
     {{std::nullopt, 2, {1000, 2000, 4000}},
      {milliseconds(30000), 1, {1000, 2000}},
      {milliseconds(45 * 60 * 1000), 0, {1000}}}},
    {"a session just short of settling does not",
     {{std::nullopt, 1, {1000, 2000}},
      {milliseconds(29999), 0, {4000}},
      {milliseconds(30000), 0, {1000}}}},
    {"failed attempts after a short session go on from where it left them",
     {{std::nullopt, 0, {1000}},
      {milliseconds(10), 3, {2000, 4000, 8000, 16000}},
      {milliseconds(10), 0, {30000}}}},
};

TEST(ReconnectSchedule, OnlyASessionThatLastedStartsTheWaitsAfresh) {
    for (const ScheduleCase& c : CASES) {
        SCOPED_TRACE(c.name);
        ReconnectSchedule schedule{ReconnectDelays{}};
        Clock::time_point now{};
        for (const OutageStep& step : c.steps) {
            if (step.session) {
                schedule.session_began(now);
                now += *step.session;
            }
            std::vector<int> waits;
            for (int wait = 0; wait <= step.failed_attempts; ++wait) {
                waits.push_back(schedule.next_delay_ms(now, NO_SPREAD));
                now += milliseconds(waits.back());
            }
            EXPECT_EQ(waits, step.waits);
        }
    }
}

// The time between the waits of one outage (the attempts themselves, the login's wait for a
// silent server) is no session: it never counts towards settling.
TEST(ReconnectSchedule, TimeSpentInAttemptsIsNoSession) {
    ReconnectSchedule schedule{ReconnectDelays{}};
    Clock::time_point now{};
    EXPECT_EQ(schedule.next_delay_ms(now, NO_SPREAD), 1000);
    now += std::chrono::minutes(5);  // a long attempt that failed
    EXPECT_EQ(schedule.next_delay_ms(now, NO_SPREAD), 2000);
}

}  // namespace
}  // namespace varnel::session
