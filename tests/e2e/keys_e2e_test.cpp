// Keys typed into varnel in tmux reach varnel-agent's screens, and the hot keys drive the session,
// whether the terminal sends them in the xterm form, the kitty keyboard protocol or
// win32-input-mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/companion_process.h"
#include "harness/tmux_session.h"

namespace varnel::e2e {
namespace {

constexpr const char* PASSWORD = "e2e-secret";
// Generous: CI runs the suite on a loaded machine.
constexpr auto BOUND = std::chrono::seconds(20);

// The agent's screens, in the order it lists them. The last one shows every byte its program is
// given, control bytes as ^X, so the keys' translation can be compared across input forms.
const std::vector<std::string> SCREENS = {
    "Shell=PS1='$ ' exec sh",
    "Two=printf SCREEN-TWO; exec cat",
    "Dump=stty raw -echo; printf DUMP:; exec cat -v",
};

// varnel-agent started in the background, its port read from its "listening on" line. Killed
// (and reaped) when the test ends.
class Agent : public CompanionProcess {
public:
    Agent() : CompanionProcess(arguments(), {{"VARNEL_PASSWORD", PASSWORD}}) {}
    std::optional<int> port() { return CompanionProcess::port(BOUND); }

private:
    static std::vector<std::string> arguments() {
        std::vector<std::string> argv{VARNEL_AGENT_BINARY, "--tls", "off", "--listen", "127.0.0.1:0", "--name", "KeysHost"};
        for (const auto& screen : SCREENS) {
            argv.push_back("--screen");
            argv.push_back(screen);
        }
        return argv;
    }
};

// The keys the tests press, each of which every input form can express.
enum class Key { enter, down, up, f5, ctrl_a, alt_f1, alt_f2, alt_f3, alt_f4, keypad_plus, keypad_minus };

const std::string ESC = "\x1b";

// One key in win32-input-mode: press and release, as Windows Terminal reports them.
std::string win32_key(int virtual_key, int scan_code, int character, int control_state) {
    const auto event = [&](int down) {
        return ESC + "[" + std::to_string(virtual_key) + ";" + std::to_string(scan_code) + ";" +
               std::to_string(character) + ";" + std::to_string(down) + ";" + std::to_string(control_state) + ";1_";
    };
    return event(1) + event(0);
}

// A modified key in win32-input-mode: the modifier key itself goes down first and up last.
std::string win32_modified(int modifier_key, int modifier_scan, int state, const std::string& key) {
    const auto modifier = [&](int down) {
        return ESC + "[" + std::to_string(modifier_key) + ";" + std::to_string(modifier_scan) + ";0;" +
               std::to_string(down) + ";" + std::to_string(down ? state : 0) + ";1_";
    };
    return modifier(1) + key + modifier(0);
}

constexpr int LEFT_ALT = 0x02;
constexpr int LEFT_CTRL = 0x08;
constexpr int ENHANCED = 0x100;

std::string win32_alt(int virtual_key, int scan_code) {
    return win32_modified(0x12, 56, LEFT_ALT, win32_key(virtual_key, scan_code, 0, LEFT_ALT));
}

// PC scan codes of the letters and digits, which win32-input-mode reports with each character.
int scan_code_of(char letter) {
    if (letter >= '1' && letter <= '9') return 2 + (letter - '1');
    if (letter == '0') return 11;
    static const std::string ROWS[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const int FIRST[] = {16, 30, 44};
    for (int row = 0; row < 3; ++row) {
        const auto at = ROWS[row].find(letter);
        if (at != std::string::npos) return FIRST[row] + static_cast<int>(at);
    }
    throw std::invalid_argument("not a lower-case letter or digit");
}

// How one terminal sends text and keys. Text is lower-case letters, digits and spaces only, which
// every form carries without a keyboard layout.
struct InputForm {
    const char* name;
    std::string (*text)(const std::string&);
    std::map<Key, std::string> keys;  // raw bytes; empty for the xterm form, which tmux writes
};

std::string kitty_text(const std::string& text) {
    std::string bytes;
    for (const char c : text) bytes += ESC + "[" + std::to_string(static_cast<int>(c)) + "u";
    return bytes;
}

std::string win32_text(const std::string& text) {
    std::string bytes;
    for (const char c : text) {
        const bool letter = c >= 'a' && c <= 'z';
        bytes += c == ' ' ? win32_key(0x20, 57, ' ', 0) : win32_key(letter ? c - 'a' + 'A' : c, scan_code_of(c), c, 0);
    }
    return bytes;
}

const InputForm XTERM{"xterm", nullptr, {}};

const InputForm KITTY{"kitty", kitty_text,
                      {
                          {Key::enter, ESC + "[13u"},
                          {Key::down, ESC + "[B"},
                          {Key::up, ESC + "[A"},
                          {Key::f5, ESC + "[15~"},
                          {Key::ctrl_a, ESC + "[97;5u"},
                          {Key::alt_f1, ESC + "[1;3P"},
                          {Key::alt_f2, ESC + "[1;3Q"},
                          {Key::alt_f3, ESC + "[13;3~"},
                          {Key::alt_f4, ESC + "[1;3S"},
                          {Key::keypad_plus, ESC + "[57413u"},
                          {Key::keypad_minus, ESC + "[57412u"},
                      }};

const InputForm WIN32{"win32", win32_text,
                      {
                          {Key::enter, win32_key(0x0d, 28, '\r', 0)},
                          {Key::down, win32_key(0x28, 80, 0, ENHANCED)},
                          {Key::up, win32_key(0x26, 72, 0, ENHANCED)},
                          {Key::f5, win32_key(0x74, 63, 0, 0)},
                          {Key::ctrl_a, win32_modified(0x11, 29, LEFT_CTRL, win32_key('A', 30, 1, LEFT_CTRL))},
                          {Key::alt_f1, win32_alt(0x70, 59)},
                          {Key::alt_f2, win32_alt(0x71, 60)},
                          {Key::alt_f3, win32_alt(0x72, 61)},
                          {Key::alt_f4, win32_alt(0x73, 62)},
                          // NumLock off: the keypad operators are hot keys.
                          {Key::keypad_plus, win32_key(0x6b, 78, '+', 0)},
                          {Key::keypad_minus, win32_key(0x6d, 74, '-', 0)},
                      }};

const std::map<Key, std::string> TMUX_NAMES = {
    {Key::enter, "Enter"},   {Key::down, "Down"},     {Key::up, "Up"},         {Key::f5, "F5"},
    {Key::ctrl_a, "C-a"},    {Key::alt_f1, "M-F1"},   {Key::alt_f2, "M-F2"},   {Key::alt_f3, "M-F3"},
    {Key::alt_f4, "M-F4"},   {Key::keypad_plus, "KP+"}, {Key::keypad_minus, "KP-"},
};

std::string hex_byte(unsigned char byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}

// varnel connected to the agent in a pane, driven in one input form.
class KeysEndToEnd : public testing::TestWithParam<const InputForm*> {
protected:
    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        const auto port = agent_.port();
        ASSERT_TRUE(port) << "the agent did not start listening";
        pane_.emplace(PaneOptions{.command = {VARNEL_BINARY, "127.0.0.1:" + std::to_string(*port), PASSWORD}});
        // The agent speaks the original protocol: the user goes on in the clear, this once.
        ASSERT_TRUE(pane_->wait_for_text("Continue in the clear?", BOUND)) << pane_->screen_dump();
        pane_->send_text("o");
        expect_screen("Shell", "$");
        // tmux writes the keypad operators as SS3 sequences only in the application keypad mode.
        ASSERT_TRUE(pane_->keypad_application_mode());
    }

    TmuxSession& pane() { return *pane_; }

    // Raw bytes go to the pane as terminal input, exactly as an outer terminal would write them.
    void write_raw(const std::string& bytes) {
        std::vector<std::string> arguments{"send-keys", "-H"};
        for (const char byte : bytes) arguments.push_back(hex_byte(static_cast<unsigned char>(byte)));
        pane().tmux(arguments);
    }

    void press(Key key) {
        const InputForm& form = *GetParam();
        if (form.text == nullptr) {
            pane().send_keys({TMUX_NAMES.at(key)});
        } else {
            write_raw(form.keys.at(key));
        }
    }

    void type(const std::string& text) {
        const InputForm& form = *GetParam();
        if (form.text == nullptr) {
            pane().send_text(text);
        } else {
            write_raw(form.text(text));
        }
    }

    // The pane shows the screen: its name in the title and its program's text on it.
    void expect_screen(const std::string& name, const std::string& text) {
        EXPECT_TRUE(pane().wait_for([&] { return pane().pane_title().find(name) != std::string::npos; }, BOUND))
            << "title: " << pane().pane_title() << ", wanted " << name;
        EXPECT_TRUE(pane().wait_for_text(text, BOUND)) << pane().screen_dump();
    }

    bool row_equals(const std::string& text) {
        for (const auto& row : pane().capture()) {
            if (row == text) return true;
        }
        return false;
    }

    Agent agent_;
    std::optional<TmuxSession> pane_;
};

TEST_P(KeysEndToEnd, TypedTextRunsInTheMirroredShell) {
    if (GetParam() == &XTERM) {
        // Quotes and arithmetic that only the shell can undo: the output proves it ran.
        type("echo hel''lo-$((6*7))");
        press(Key::enter);
        EXPECT_TRUE(pane().wait_for([&] { return row_equals("hello-42"); }, BOUND)) << pane().screen_dump();
    }
    type("echo typed by ");
    type(GetParam()->name);
    press(Key::enter);
    EXPECT_TRUE(pane().wait_for([&] { return row_equals(std::string("typed by ") + GetParam()->name); }, BOUND))
        << pane().screen_dump();
}

// Every step starts from the screen the one before it left, so wrap-around is covered both ways.
TEST_P(KeysEndToEnd, HotKeysSwitchScreensAndTheTitleFollows) {
    struct Step {
        Key key;
        const char* screen;
        const char* text;
    };
    const Step steps[] = {
        {Key::alt_f4, "Two", "SCREEN-TWO"},  {Key::keypad_plus, "Dump", "DUMP:"},
        {Key::alt_f4, "Shell", "$"},         {Key::alt_f3, "Dump", "DUMP:"},
        {Key::keypad_minus, "Two", "SCREEN-TWO"}, {Key::keypad_minus, "Shell", "$"},
        {Key::keypad_plus, "Two", "SCREEN-TWO"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("to ") + step.screen);
        press(step.key);
        expect_screen(step.screen, step.text);
    }
}

// The agent's program must be given the same bytes whichever form the terminal used, and the hot
// keys' bytes never reach it.
TEST_P(KeysEndToEnd, KeysReachTheProgramAsTheSameBytes) {
    press(Key::alt_f3);
    expect_screen("Dump", "DUMP:");
    type("x");
    for (const Key key : {Key::up, Key::f5, Key::ctrl_a, Key::down, Key::enter}) press(key);
    type("z");
    EXPECT_TRUE(pane().wait_for([&] { return pane().capture()[0] == "DUMP:x^[[A^[[15~^A^[[B^Mz"; }, BOUND))
        << pane().screen_dump();
}

TEST_P(KeysEndToEnd, TheScreenMenuPicksAScreenAndTheExitDialogEndsTheSession) {
    press(Key::alt_f3);
    expect_screen("Dump", "DUMP:");
    press(Key::alt_f1);
    ASSERT_TRUE(pane().wait_for_text("Choose a screen", BOUND)) << pane().screen_dump();
    // The menu lists the screens in order with the first one selected.
    press(Key::down);
    press(Key::enter);
    expect_screen("Two", "SCREEN-TWO");
    EXPECT_TRUE(pane().wait_for([&] { return !pane().wait_for_text("Choose a screen", std::chrono::milliseconds(0)); },
                                BOUND))
        << "the menu stayed on the screen\n" << pane().screen_dump();

    press(Key::alt_f2);
    ASSERT_TRUE(pane().wait_for_text("Exit Varnel?", BOUND)) << pane().screen_dump();
    press(Key::enter);  // Yes is the first choice and selected
    ASSERT_TRUE(pane().wait_for_exit(BOUND)) << pane().screen_dump();
    const auto ended = pane().program_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, KeysEndToEnd, testing::Values(&XTERM, &KITTY, &WIN32),
                         [](const testing::TestParamInfo<const InputForm*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
}  // namespace varnel::e2e
