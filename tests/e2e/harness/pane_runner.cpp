// The pane's first process: starts the program under test, records its pid, how it ended and the
// terminal's line settings before and after it, then stays alive so the pane keeps its modes.
//
// Usage: varnel_e2e_pane_runner STATUS_FILE PROGRAM [ARGUMENTS...]
// STATUS_FILE gets whole lines, in this order:
//   pid N
//   before WORDS      line settings as stty names them: "echo", "-icanon", ...
//   after WORDS
//   pending N         bytes of terminal input the program left unread, which a shell would get
//   exit N | signal N
// A reader that sees the last line has seen all of them.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

struct NamedFlag {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t bit;
};

const NamedFlag FLAGS[] = {
    {"isig", &termios::c_lflag, ISIG},       {"icanon", &termios::c_lflag, ICANON},
    {"echo", &termios::c_lflag, ECHO},       {"echoe", &termios::c_lflag, ECHOE},
    {"echok", &termios::c_lflag, ECHOK},     {"iexten", &termios::c_lflag, IEXTEN},
    {"echoctl", &termios::c_lflag, ECHOCTL}, {"echoke", &termios::c_lflag, ECHOKE},
    {"icrnl", &termios::c_iflag, ICRNL},     {"inlcr", &termios::c_iflag, INLCR},
    {"igncr", &termios::c_iflag, IGNCR},     {"ixon", &termios::c_iflag, IXON},
    {"brkint", &termios::c_iflag, BRKINT},   {"istrip", &termios::c_iflag, ISTRIP},
    {"opost", &termios::c_oflag, OPOST},     {"onlcr", &termios::c_oflag, ONLCR},
};

std::string terminal_words() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return "none";
    std::string words;
    for (const auto& flag : FLAGS) {
        if (!words.empty()) words += ' ';
        if (!(settings.*flag.field & flag.bit)) words += '-';
        words += flag.name;
    }
    return words;
}

int pending_input_bytes() {
    int count = 0;
    return ioctl(STDIN_FILENO, FIONREAD, &count) == 0 ? count : -1;
}

// One write per line, so a reader never sees half of one.
void append_line(const char* path, const std::string& line) {
    if (FILE* file = std::fopen(path, "a")) {
        std::string whole = line + "\n";
        std::fwrite(whole.data(), 1, whole.size(), file);
        std::fclose(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s STATUS_FILE PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const char* status_path = argv[1];
    const std::string before = terminal_words();

    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 127;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    // Keys like Ctrl+C reach the whole foreground group; only the program is to act on them.
    // Ignored only now, after the fork, so the program starts with the default actions.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    append_line(status_path, "pid " + std::to_string(child));
    append_line(status_path, "before " + before);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    append_line(status_path, "after " + terminal_words());
    append_line(status_path, "pending " + std::to_string(pending_input_bytes()));
    append_line(status_path, WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "exit " + std::to_string(WEXITSTATUS(status)));
    // The pane's modes (alternate screen, cursor, keypad) are only readable while it lives.
    for (;;) pause();
}
