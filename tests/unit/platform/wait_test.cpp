// Semaphores, events, threads and wait_any: counts, signalled states and which index wins.
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

namespace varnel::platform {
namespace {

// Long enough for anything that must happen; a correct run never comes near it.
constexpr int BOUND_MS = 10000;

// Lets a test list the waitables in braces. The array behind the braces lives until the calling
// expression ends, so the span stays valid for the whole wait but must not be kept beyond it.
int wait_for(std::initializer_list<Waitable*> waitables, int timeout_ms) {
    return wait_any_for(std::span<Waitable* const>(waitables.begin(), waitables.size()),
                        timeout_ms);
}

// A zero timeout turns the wait into a poll. It is not a pure query: on a semaphore, a true result
// has also taken one count, which the drain loop in the maximum test relies on.
bool signalled_now(Waitable& waitable) { return wait_for({&waitable}, 0) == 0; }

TEST(Semaphore, InitialCountIsTakenOnePerWaitThenTheWaitTimesOut) {
    Semaphore semaphore(3, 20);
    EXPECT_EQ(semaphore.count(), 3);
    // Counts down through 2, 1 and 0, so each wait must take exactly one and the third still
    // succeeds.
    for (int expected_left = 2; expected_left >= 0; --expected_left) {
        EXPECT_EQ(wait_any({&semaphore}), 0);
        EXPECT_EQ(semaphore.count(), expected_left);
    }
    // The fourth wait finds the count at 0. It is a poll because an untimed wait would block here
    // for good.
    EXPECT_EQ(wait_for({&semaphore}, 0), -1);
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(Semaphore, ReleaseFailsAtTheMaximumAndLeavesTheCount) {
    Semaphore semaphore(0, 20);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(semaphore.release()) << "release " << i;
    EXPECT_FALSE(semaphore.release());
    EXPECT_EQ(semaphore.count(), 20);

    // The refused release must not have reached the kernel's counter either: exactly 20 waits
    // succeed, not 21.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(signalled_now(semaphore)) << "wait " << i;
    EXPECT_FALSE(signalled_now(semaphore));

    // The waits above drained the counter, so there is room again: a refused release must not
    // leave the semaphore refusing later ones.
    EXPECT_TRUE(semaphore.release());
    EXPECT_EQ(semaphore.count(), 1);
}

// One of the two places is filled from the start, so the first release brings the count to 2 and
// the second is refused.
TEST(Semaphore, InitialCountCountsTowardsTheMaximum) {
    Semaphore semaphore(1, 2);
    EXPECT_TRUE(semaphore.release());
    EXPECT_FALSE(semaphore.release());
    EXPECT_EQ(semaphore.count(), 2);
}

TEST(Semaphore, ReleaseFromAnotherThreadWakesABlockedWaiter) {
    Semaphore semaphore(0, 20);
    // The start value -2 is neither an index nor the timeout's -1, so reading 0 later proves that
    // the wait itself returned.
    std::atomic<int> woken_with{-2};
    Thread waiter = Thread::start([&] { woken_with = wait_any({&semaphore}); });

    // Holds whether the waiter is already blocked or has not run yet: with the count at 0 its wait
    // cannot return before the release.
    EXPECT_FALSE(waiter.has_ended());
    ASSERT_TRUE(semaphore.release());
    EXPECT_EQ(wait_for({&waiter.ended()}, BOUND_MS), 0);
    EXPECT_EQ(woken_with, 0);
    // The count that was released went to the waiter, so nothing is left over.
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(Semaphore, OneReleaseWakesExactlyOneOfTwoWaiters) {
    Semaphore semaphore(0, 20);
    std::atomic<int> returns{0};
    auto wait_once = [&] {
        wait_any({&semaphore});
        ++returns;
    };
    Thread first = Thread::start(wait_once);
    Thread second = Thread::start(wait_once);

    ASSERT_TRUE(semaphore.release());
    // Either thread may win the single count, so the index is not fixed; only a timeout is wrong.
    const int ended = wait_for({&first.ended(), &second.ended()}, BOUND_MS);
    EXPECT_NE(ended, -1);
    // The increment comes before a thread's end, so one ended thread means at least 1. The other
    // cannot have added its own, because the only count is gone.
    EXPECT_EQ(returns, 1);
    EXPECT_EQ(semaphore.count(), 0);

    ASSERT_TRUE(semaphore.release());  // frees the other waiter, so the joins below return
    first.join();
    second.join();
    EXPECT_EQ(returns, 2);
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    Event event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(signalled_now(event));

    event.set();
    event.set();  // a second set must not need a second reset
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(signalled_now(event)) << "wait " << i;
    EXPECT_TRUE(event.is_set());

    event.reset();
    EXPECT_FALSE(event.is_set());
    // A real wait of 20 ms rather than a poll, so the timed path is also seen to run out on a
    // reset event.
    EXPECT_EQ(wait_for({&event}, 20), -1);

    event.reset();  // resetting an event that is not set is harmless
    EXPECT_FALSE(event.is_set());
}

TEST(Event, InitiallySetEventIsSignalled) {
    Event event(true);
    EXPECT_TRUE(event.is_set());
    EXPECT_TRUE(signalled_now(event));
}

TEST(Event, SetFromAnotherThreadWakesEveryWaiterAndPublishesItsWrites) {
    Event event;
    int published = 0;  // plain on purpose: the event itself must order it for the waiters
    std::atomic<int> seen_sum{0};
    auto wait_and_read = [&] {
        wait_any({&event});
        // Each waiter adds what it read, so 21 + 21 = 42. A waiter that got through before the
        // write would add 0 and leave the sum at 21 or 0.
        seen_sum += published;
    };
    Thread first = Thread::start(wait_and_read);
    Thread second = Thread::start(wait_and_read);
    Thread setter = Thread::start([&] {
        published = 21;
        event.set();
    });

    Waitable* both[] = {&first.ended(), &second.ended()};
    // Returns as soon as one of them ends. The end signal is not used up by a wait, so the two
    // single waits that follow can ask for both threads again, including the one already seen
    // here.
    ASSERT_NE(wait_any_for(both, BOUND_MS), -1);
    EXPECT_EQ(wait_for({&first.ended()}, BOUND_MS), 0);
    EXPECT_EQ(wait_for({&second.ended()}, BOUND_MS), 0);
    EXPECT_EQ(seen_sum, 42);
}

TEST(Thread, EndedIsSignalledOnlyAfterTheProcedureReturned) {
    Semaphore gate(0, 1);
    std::atomic<bool> returning{false};
    Thread thread = Thread::start([&] {
        // Holds the procedure open until the test releases the gate, which gives the test a
        // stretch in which the thread is surely still running.
        gate.acquire();
        returning = true;
    });
    ASSERT_TRUE(thread.started());

    // The procedure cannot return before the gate opens, so the end must not be signalled yet.
    EXPECT_EQ(wait_for({&thread.ended()}, 20), -1);
    EXPECT_FALSE(thread.has_ended());

    gate.release();
    EXPECT_EQ(wait_for({&thread.ended()}, BOUND_MS), 0);
    // The flag is set as the procedure's last act, so an end signal seen before it was true would
    // have come too early.
    EXPECT_TRUE(returning);
    EXPECT_TRUE(thread.has_ended());
    thread.join();
    EXPECT_TRUE(thread.has_ended()) << "joining must not clear the end";
}

TEST(Thread, JoinMakesTheProceduresWorkVisible) {
    std::vector<int> produced;  // plain on purpose: join is the only ordering
    Thread thread = Thread::start([&] { produced = {1, 2, 3}; });
    thread.join();
    thread.join();  // a second join is harmless
    EXPECT_EQ(produced, (std::vector<int>{1, 2, 3}));
}

TEST(Thread, MovedThreadKeepsItsEndSignal) {
    Semaphore gate(0, 1);
    // The gate keeps the procedure running across the move, so the end signal has yet to be raised
    // when its owner changes.
    Thread original = Thread::start([&] { gate.acquire(); });
    Thread moved = std::move(original);
    EXPECT_FALSE(original.started());
    ASSERT_TRUE(moved.started());

    gate.release();
    EXPECT_EQ(wait_for({&moved.ended()}, BOUND_MS), 0);
}

// Four waitables of both counted and uncounted kinds; each row says which are ready.
struct LowestIndexCase {
    const char* name;
    int first_semaphore_count;
    bool second_event_set;
    int third_semaphore_count;
    bool fourth_event_set;
    // Also decides what must be paid: in the third row the counts are 2 and 3 and index 0 wins, so
    // they must read 1 and 3 afterwards.
    int expected_index;
};

const LowestIndexCase LOWEST_INDEX_CASES[] = {
    {"all ready gives index 0", 1, true, 1, true, 0},
    {"empty semaphore before a set event is skipped", 0, true, 1, true, 1},
    {"two semaphores ready, only the first pays", 2, false, 3, false, 0},
    {"only the last ready gives it", 0, false, 0, true, 3},
    {"semaphore after an unset event wins over a later event", 0, false, 1, true, 2},
};

class WaitAnyLowestIndexTest : public ::testing::TestWithParam<LowestIndexCase> {};

TEST_P(WaitAnyLowestIndexTest, ReturnsTheLowestReadyIndexAndTakesOnlyFromIt) {
    const LowestIndexCase& c = GetParam();
    Semaphore first(c.first_semaphore_count, 20);
    Event second(c.second_event_set);
    Semaphore third(c.third_semaphore_count, 20);
    Event fourth(c.fourth_event_set);

    EXPECT_EQ(wait_any({&first, &second, &third, &fourth}), c.expected_index);

    // Only the winning semaphore loses a count. A ready semaphore further down the list must keep
    // all of its own, or a release meant for another waiter would vanish.
    EXPECT_EQ(first.count(), c.first_semaphore_count - (c.expected_index == 0 ? 1 : 0));
    EXPECT_EQ(third.count(), c.third_semaphore_count - (c.expected_index == 2 ? 1 : 0));
    // Events are manual-reset, so even the one that won the wait stays as it was.
    EXPECT_EQ(second.is_set(), c.second_event_set);
    EXPECT_EQ(fourth.is_set(), c.fourth_event_set);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitAnyLowestIndexTest, ::testing::ValuesIn(LOWEST_INDEX_CASES),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. "all ready gives index 0" becomes
                             // "all_ready_gives_index_0", so two rows may not differ in
                             // punctuation alone.
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(WaitAny, TimedWaitWithNothingReadyReturnsMinusOneAndTakesNothing) {
    Semaphore semaphore(0, 20);
    Event event;
    EXPECT_EQ(wait_for({&semaphore, &event}, 20), -1);
    EXPECT_EQ(wait_for({&semaphore, &event}, 0), -1);
    EXPECT_EQ(semaphore.count(), 0);
    EXPECT_FALSE(event.is_set());
}

TEST(WaitAny, EmptyListReturnsMinusOneInsteadOfBlocking) {
    // The untimed form has no deadline, so with nothing to wait on it could never return by
    // itself. The timed form must give the same -1.
    EXPECT_EQ(wait_any(std::span<Waitable* const>()), -1);
    EXPECT_EQ(wait_any_for(std::span<Waitable* const>(), BOUND_MS), -1);
}

TEST(WaitAny, BeforeBlockHookRunsBeforeTheWaitBlocks) {
    Semaphore semaphore(0, 20);
    // If the hook ran only after blocking, nothing would ever release the semaphore.
    set_before_block_hook([&] { semaphore.release(); });
    // The wait is timed so that a hook which never runs shows up as -1 instead of hanging the test
    // run.
    const int result = wait_for({&semaphore}, BOUND_MS);
    // The hook refers to the local semaphore and stays installed until replaced, so it must be
    // cleared before this function returns, or a later wait would call into a dead object.
    set_before_block_hook(nullptr);
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace varnel::platform
