// Our own bugs stop the program in every build the tests run; what the system refuses is an
// error the caller handles, never an assert.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "protocol/message_framer.h"

namespace varnel::test {
namespace {

// Lowers the descriptor limit to what is open now and fills any gap below it, so that the next
// descriptor the process asks for is refused with EMFILE. For a death test's child only.
void use_up_descriptors() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 64 && dup(STDERR_FILENO) >= 0; ++i) {
    }
}

// Exits 0 when making the object throws std::system_error for EMFILE, 1 when it is made, 2 for
// any other error.
template <typename Make>
[[noreturn]] void exit_with_how_making_fails(Make make) {
    use_up_descriptors();
    try {
        make();
    } catch (const std::system_error& failure) {
        std::_Exit(failure.code().value() == EMFILE ? 0 : 2);
    }
    std::_Exit(1);
}

TEST(OwnChecks, ABrokenInvariantStopsWithItsFileAndLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    protocol::MessageFramer framer;
    EXPECT_DEATH(framer.take_message(), "message_framer");
}

TEST(OwnChecks, AWaitableTheSystemRefusesIsAnErrorNotAnAssert) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime opens descriptors of its own and reports false errors in a
    // process that has none left.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors this test takes away";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_how_making_fails([] { platform::Event event; }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit_with_how_making_fails([] { platform::Semaphore semaphore(0, 20); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit_with_how_making_fails([] { platform::Thread::start([] {}); }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnel::test
