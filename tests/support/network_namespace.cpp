// A network namespace of the child's own: unshare, lo up with multicast, a route for 224.0.0.0/4,
// and the reports that carry the child's failures back to the parent.
#include "support/network_namespace.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/netlink_config.h"

namespace varnel::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long the parent gives one child, everything included, before it kills it.
constexpr auto CHILD_LIMIT = std::chrono::seconds(20);

std::string error_text(int error) { return std::strerror(error); }

// ---- The child's network namespace -------------------------------------------------------------

// Empty when the text went in whole; otherwise what went wrong.
std::string write_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string(path) + ": " + error_text(errno);
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    close(fd);
    return whole ? std::string() : std::string(path) + ": " + error_text(error);
}

// Empty when the calling (single-threaded) process now has a network namespace of its own;
// otherwise why it could not get one. Where CAP_SYS_ADMIN is missing, a user namespace of our
// own grants it, mapped back to the caller's uid and gid.
std::string enter_own_network_namespace() {
    if (unshare(CLONE_NEWNET) == 0) return {};
    const int plain_error = errno;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return "unshare(CLONE_NEWNET): " + error_text(plain_error) +
               "; unshare(CLONE_NEWUSER | CLONE_NEWNET): " + error_text(errno);
    }
    write_file("/proc/self/setgroups", "deny");  // absent on old kernels, needed on new ones
    std::string failure = write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
    if (failure.empty()) {
        failure = write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (!failure.empty()) return "a user namespace was made, but not its id maps: " + failure;
    return {};
}

// ---- Child and parent --------------------------------------------------------------------------

// One report from the child: "kind \t file \t line \t text" and a NUL, written in one go.
void send_record(int fd, const std::string& kind, const std::string& file, int line,
                 const std::string& text) {
    const std::string record =
        kind + '\t' + file + '\t' + std::to_string(line) + '\t' + text + '\0';
    for (std::size_t done = 0; done < record.size();) {
        const ssize_t wrote = write(fd, record.data() + done, record.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

// In the child, every failed EXPECT/ASSERT goes to the parent instead of the child's stdout.
class ForwardFailures : public ::testing::EmptyTestEventListener {
public:
    explicit ForwardFailures(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        send_record(fd_, "failure", result.file_name() ? result.file_name() : "",
                    result.line_number(), result.summary());
    }

private:
    int fd_;
};

[[noreturn]] void run_child(int report_fd, const std::function<void()>& body) {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new ForwardFailures(report_fd));
    const std::string refused = enter_own_network_namespace();
    if (!refused.empty()) {
        send_record(report_fd, "skip", "", 0,
                    "network namespaces are not allowed here (" + refused + ")");
        _exit(0);
    }
    // A new namespace's lo is down, and there is no route at all for 224.0.0.0/4, so a
    // multicast send would fail with ENETUNREACH.
    std::string broken = bring_up_interface("lo");
    if (broken.empty()) broken = add_route(0xE0000000, 4, "lo", INADDR_LOOPBACK);
    if (!broken.empty()) {
        ADD_FAILURE() << "setting up the namespace's loopback: " << broken;
        _exit(0);
    }
    try {
        body();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the child threw: " << error.what();
    }
    _exit(0);  // no atexit handlers, no stdio flush: they are the parent's business
}

bool read_until_end(int fd, Clock::time_point deadline, std::string& output) {
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        output.append(buffer, static_cast<std::size_t>(got));
    }
}

bool wait_for_exit(pid_t child, Clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return true;
        if (ended < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t live_threads() {
    std::size_t count = 0;
    for (auto task = std::filesystem::directory_iterator("/proc/self/task");
         task != std::filesystem::directory_iterator(); ++task) {
        ++count;
    }
    return count;
}

}  // namespace

// Runs body in a forked child that has a network namespace of its own, with lo up and routing
// the multicast range; reports the child's failures here. Skips where namespaces are refused.
void run_in_own_network_namespace(const std::function<void()>& body) {
    // A fork copies only the calling thread: any lock another thread holds stays held in the
    // child for ever, and TSan refuses new threads after such a fork. ctest runs each test in a
    // process of its own, where this is the only thread.
    if (const std::size_t threads = live_threads(); threads != 1) {
        GTEST_SKIP() << threads << " threads are alive in this process; forking now is unsafe "
                     << "(run this test on its own, as ctest does)";
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << error_text(errno);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1) << "fork: " << error_text(errno);
    if (child == 0) {
        close(fds[0]);
        run_child(fds[1], body);
    }
    close(fds[1]);

    const auto deadline = Clock::now() + CHILD_LIMIT;
    std::string output;
    const bool complete = read_until_end(fds[0], deadline, output);
    close(fds[0]);
    int status = 0;
    const bool exited = complete && wait_for_exit(child, deadline, status);
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child did not end within " << CHILD_LIMIT.count() << " s; killed";
    }

    std::string skip_reason;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\0', start);
        if (end == std::string::npos) end = output.size();
        const std::string record = output.substr(start, end - start);
        start = end + 1;
        const std::size_t tab1 = record.find('\t');
        const std::size_t tab2 = record.find('\t', tab1 + 1);
        const std::size_t tab3 = record.find('\t', tab2 + 1);
        if (tab3 == std::string::npos) {
            ADD_FAILURE() << "unreadable report from the child: " << record;
            continue;
        }
        const std::string kind = record.substr(0, tab1);
        const std::string file = record.substr(tab1 + 1, tab2 - tab1 - 1);
        const int line = std::atoi(record.c_str() + tab2 + 1);
        const std::string text = record.substr(tab3 + 1);
        if (kind == "skip") {
            skip_reason = text;
        } else {
            ADD_FAILURE_AT(file.c_str(), line) << "in the namespace: " << text;
        }
    }
    if (exited && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // A sanitizer report (TSan's _exit gives 66) or a crash; its text is on stderr above.
        if (WIFEXITED(status)) {
            ADD_FAILURE() << "the child exited with status " << WEXITSTATUS(status);
        } else {
            ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
        }
    }
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
}

}  // namespace varnel::test
