// The agent's ready set: a descriptor number taken over by another owner, or by the same owner
// after a close, must be waited for afresh; one left unnamed for a turn is no longer reported.
#include "agent/server/ready_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

namespace varnel::agent {
namespace {

using platform::UniqueFd;

// A pipe whose read end is the descriptor waited for; a byte in it makes that end readable.
struct Pipe {
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end = UniqueFd(ends[0]);
        write_end = UniqueFd(ends[1]);
    }
    void fill() { ASSERT_EQ(::write(write_end.get(), "x", 1), 1); }
    UniqueFd read_end;
    UniqueFd write_end;
};

int waited_turn(ReadySet& set, int fd, std::uint32_t events, std::uint64_t owner) {
    set.begin_turn();
    set.want(fd, events, owner);
    return set.wait(0);
}

TEST(ReadySet, ReportsOnlyWhatThisTurnNamed) {
    ReadySet set;
    Pipe pipe;
    pipe.fill();
    EXPECT_EQ(waited_turn(set, pipe.read_end.get(), EPOLLIN, 1), 1);
    EXPECT_TRUE(set.ready_events(pipe.read_end.get()) & EPOLLIN);
    // Still readable (level-triggered), but no longer named: nothing comes.
    set.begin_turn();
    EXPECT_EQ(set.wait(0), 0);
    EXPECT_EQ(set.ready_events(pipe.read_end.get()), 0u);
    // Named without interest in input: a readable pipe reports nothing either.
    EXPECT_EQ(waited_turn(set, pipe.read_end.get(), 0, 1), 0);
    EXPECT_EQ(waited_turn(set, pipe.read_end.get(), EPOLLIN, 1), 1);
}

// A closed descriptor leaves the kernel's set by itself; its number, opened again, must be
// registered again whoever owns it now and whatever it is waited for.
TEST(ReadySet, DescriptorNumberReusedAfterACloseIsWaitedForAgain) {
    struct Case {
        const char* name;
        std::uint64_t new_owner;
        std::uint32_t first_events;
    };
    const Case cases[] = {
        {"another owner, same events", 2, EPOLLIN},
        {"same owner, other events", 1, EPOLLIN | EPOLLOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadySet set;
        auto first = std::make_unique<Pipe>();
        const int number = first->read_end.get();
        EXPECT_EQ(waited_turn(set, number, c.first_events, 1), 0);
        first.reset();
        Pipe second;
        ASSERT_EQ(second.read_end.get(), number) << "the system gave the number to another descriptor";
        second.fill();
        EXPECT_EQ(waited_turn(set, number, EPOLLIN, c.new_owner), 1);
        EXPECT_TRUE(set.ready_events(number) & EPOLLIN);
    }
}

}  // namespace
}  // namespace varnel::agent
