// Signal handlers that only use async-signal-safe calls: the restore bytes are prepared at open.
#include "platform/terminal/terminal_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace varnel::platform {
namespace {

constexpr std::size_t RESTORE_CAPACITY = 1024;

// What a handler needs, written before `armed` is set and only read after claiming it.
struct EmergencyRestore {
    char bytes[RESTORE_CAPACITY] = {};
    std::size_t length = 0;
    int output_fd = -1;
    int input_fd = -1;
    bool has_modes = false;
    struct termios modes = {};
};

EmergencyRestore emergency;
std::atomic<bool> armed{false};
std::atomic<int> resize_write_fd{-1};

void write_in_handler(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Whichever comes first, a handler or the normal restore, claims the terminal; the other
// finds nothing to do.
void restore_in_handler() {
    if (!armed.exchange(false)) return;
    write_in_handler(emergency.output_fd, emergency.bytes, emergency.length);
    if (emergency.has_modes) tcsetattr(emergency.input_fd, TCSANOW, &emergency.modes);
}

extern "C" void on_fatal_signal(int signal_number) {
    int saved_errno = errno;
    restore_in_handler();
    // SA_RESETHAND has put the default action back. The signal is blocked while its handler
    // runs; unblocking the raised copy ends the process here, with this signal's status, before
    // any other thread writes to the terminal again.
    raise(signal_number);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    errno = saved_errno;
}

extern "C" void on_resize_signal(int) {
    int saved_errno = errno;
    int fd = resize_write_fd.load();
    if (fd >= 0) {
        char wake = 1;
        // A full pipe already holds a wake-up; losing this one loses nothing.
        [[maybe_unused]] ssize_t ignored = write(fd, &wake, 1);
    }
    errno = saved_errno;
}

struct HandledSignal {
    int number;
    void (*handler)(int);
    int flags;
};

constexpr int FATAL_FLAGS = SA_RESETHAND | SA_ONSTACK;

const HandledSignal HANDLED_SIGNALS[] = {
    {SIGTERM, on_fatal_signal, FATAL_FLAGS},  {SIGHUP, on_fatal_signal, FATAL_FLAGS},
    {SIGQUIT, on_fatal_signal, FATAL_FLAGS},  {SIGINT, on_fatal_signal, FATAL_FLAGS},
    {SIGSEGV, on_fatal_signal, FATAL_FLAGS},  {SIGBUS, on_fatal_signal, FATAL_FLAGS},
    {SIGFPE, on_fatal_signal, FATAL_FLAGS},   {SIGILL, on_fatal_signal, FATAL_FLAGS},
    {SIGABRT, on_fatal_signal, FATAL_FLAGS},  {SIGWINCH, on_resize_signal, SA_RESTART},
    // Raw mode sends no SIGTSTP from the keyboard; one sent by kill must not stop the program
    // with the terminal still raw and on the alternate screen.
    {SIGTSTP, SIG_IGN, 0},
};
constexpr std::size_t HANDLED_COUNT = std::size(HANDLED_SIGNALS);

struct sigaction previous_actions[HANDLED_COUNT];

// A crash by stack overflow needs a stack of its own to run the restore on.
void ensure_alternate_stack() {
    static char stack_memory[64 * 1024];
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    stack_t ours{};
    ours.ss_sp = stack_memory;
    ours.ss_size = sizeof stack_memory;
    sigaltstack(&ours, nullptr);
}

}  // namespace

TerminalSignals::~TerminalSignals() { uninstall(); }

void TerminalSignals::install() {
    if (installed_) return;
    installed_ = true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        resize_read_ = UniqueFd(fds[0]);
        resize_write_ = UniqueFd(fds[1]);
        resize_write_fd.store(fds[1]);
    }
    ensure_alternate_stack();
    for (std::size_t i = 0; i < HANDLED_COUNT; ++i) {
        struct sigaction action{};
        action.sa_handler = HANDLED_SIGNALS[i].handler;
        action.sa_flags = HANDLED_SIGNALS[i].flags;
        sigemptyset(&action.sa_mask);
        sigaction(HANDLED_SIGNALS[i].number, &action, &previous_actions[i]);
    }
    signal(SIGPIPE, SIG_IGN);
}

void TerminalSignals::arm(std::string_view restore_bytes, int output_fd, int input_fd,
                          const termios* saved_modes) {
    if (!installed_) return;
    armed.store(false);
    emergency.length = std::min(restore_bytes.size(), RESTORE_CAPACITY);
    std::copy_n(restore_bytes.data(), emergency.length, emergency.bytes);
    emergency.output_fd = output_fd;
    emergency.input_fd = input_fd;
    emergency.has_modes = saved_modes != nullptr;
    if (saved_modes) emergency.modes = *saved_modes;
    armed.store(true);
}

void TerminalSignals::uninstall() {
    if (!installed_) return;
    installed_ = false;
    armed.store(false);
    for (std::size_t i = 0; i < HANDLED_COUNT; ++i) {
        sigaction(HANDLED_SIGNALS[i].number, &previous_actions[i], nullptr);
    }
    resize_write_fd.store(-1);
    resize_write_.reset();
    resize_read_.reset();
}

}  // namespace varnel::platform
