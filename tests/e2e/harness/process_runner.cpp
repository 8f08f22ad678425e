// Runs a program to its end with its output captured, under a time bound.
#include "harness/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/posix/unique_fd.h"

extern char** environ;

namespace varnel::e2e {
namespace {

using platform::UniqueFd;

// The longest single wait in poll, and so roughly how late an exit or a passed deadline is noticed
// when no output arrives.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the started program; it gets only the
    // copies made by dup2.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    // Only the read end is non-blocking, so drain can stop when the pipe is empty. The child's
    // writes still block as usual when the pipe is full.
    platform::set_nonblocking(fds[0]);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The spawn file actions as an owned object, so every exit path destroys them.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    // A copy would destroy the same actions twice.
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Builds the child's "NAME=value" list from this process's environment. Removals come first, so a
// name that is both unset and set ends up set.
std::vector<std::string> child_environment(const ProcessRequest& request) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    auto erase_name = [&entries](const std::string& name) {
        // The "=" is part of the match, so removing HOME leaves a variable such as HOME_DIR alone.
        std::erase_if(entries, [&name](const std::string& entry) { return entry.starts_with(name + "="); });
    };
    for (const auto& name : request.unset_environment) erase_name(name);
    for (const auto& [name, value] : request.set_environment) {
        // The old entry goes before the new one is added, so each name set here appears once and
        // the last of repeated settings wins.
        erase_name(name);
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers refer into the given strings, so that vector must stay alive and unchanged until
// the spawn is done. The null at the end marks the end of the list for the spawn call.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads whatever the pipe holds now; closes it at its end.
void drain(UniqueFd& pipe_end, std::string& into) {
    char buffer[4096];
    while (pipe_end.valid()) {
        ssize_t count = read(pipe_end.get(), buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            // Reading zero bytes means that every write end is closed. The reset makes the
            // descriptor invalid, which ends this loop and drops the pipe from later polls.
            pipe_end.reset();
        } else if (errno != EINTR) {
            return;  // EAGAIN: nothing more for now
        }
    }
}

void record_status(int status, ProcessResult& result) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Collects output while it waits, because a child that fills a pipe nobody reads would block and
// never exit.
void wait_for_pipes_or_exit(pid_t pid, UniqueFd& out, UniqueFd& err,
                            std::chrono::milliseconds bound, ProcessResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        // Closed pipes are left out. With both gone, poll gets no descriptors and simply sleeps
        // for the interval.
        if (out.valid()) fds[count++] = pollfd{out.get(), POLLIN, 0};
        if (err.valid()) fds[count++] = pollfd{err.get(), POLLIN, 0};
        poll(fds, count, static_cast<int>(POLL_INTERVAL.count()));
        drain(out, result.standard_output);
        drain(err, result.standard_error);

        int status = 0;
        // The exit is checked before the deadline, so a child that has already ended is reported
        // with its real status even if the bound has passed.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child may have written between the drains above and its exit, so the pipes are
            // emptied once more. This does not wait for their end, which its own children could
            // hold off.
            drain(out, result.standard_output);
            drain(err, result.standard_error);
            record_status(status, result);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays. Its status is not recorded: a
            // timeout leaves both exit_status and signal empty.
            waitpid(pid, &status, 0);
            result.timed_out = true;
            return;
        }
    }
}

}  // namespace

ProcessResult run_process(const ProcessRequest& request) {
    if (request.argv.empty()) throw std::invalid_argument("run_process: empty argv");
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    const std::string stdin_path = request.stdin_path.empty() ? "/dev/null" : request.stdin_path;

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);

    // The spawn call wants pointers to mutable characters, so the arguments are copied out of the
    // const request.
    std::vector<std::string> arguments = request.argv;
    std::vector<std::string> environment = child_environment(request);
    auto argument_pointers = pointers_to(arguments);
    auto environment_pointers = pointers_to(environment);

    pid_t pid = 0;
    int error = posix_spawnp(&pid, arguments[0].c_str(), actions.get(), nullptr, argument_pointers.data(),
                             environment_pointers.data());
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(error));
    // Our copies of the write ends must go, or the pipes never reach their end.
    out.write_end.reset();
    err.write_end.reset();

    ProcessResult result;
    wait_for_pipes_or_exit(pid, out.read_end, err.read_end, request.bound, result);
    return result;
}

bool program_runs(const std::string& program, const std::string& argument) {
    try {
        ProcessResult result = run_process({.argv = {program, argument}, .bound = std::chrono::seconds(5)});
        // A run that timed out has no exit status, and an empty optional does not equal 0, so it
        // counts as false, as does any non-zero status.
        return result.exit_status == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace varnel::e2e
