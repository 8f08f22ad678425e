// The terminal console: colours, escape sequences, and the console itself drawing into a memory
// file, reading from a pipe or a pseudo-terminal, and dying by signal in a child process.
#include "platform/terminal/terminal_colours.h"
#include "platform/terminal/terminal_console.h"
#include "platform/terminal/terminal_sequences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_page.h"
#include "platform/key_event.h"
#include "platform/posix/unique_fd.h"
#include "platform/wait.h"
#include "support/recording_replay.h"
#include "widgets/input_box.h"

namespace varnel::platform {
namespace {

// Long enough for anything that must happen; a correct run never comes near it.
constexpr int BOUND_MS = 10000;

// ---------------------------------------------------------------------------------------------
// Colours

struct ShownColours {
    // Colours are held in ANSI numbering, which has red as 1 and blue as 4, so the expected values
    // below are not those of the attribute's own digits.
    int foreground = 0;  // ANSI
    int background = 0;  // ANSI
    bool bold = false;
    bool operator==(const ShownColours&) const = default;
};

// Lets a failed comparison print the colours in words rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const ShownColours& shown) {
    return out << "fg " << shown.foreground << " bg " << shown.background
               << (shown.bold ? " bold" : "");
}

// What a terminal shows for an attribute: its pair looked up in the pairs defined at start-up.
std::optional<ShownColours> shown_colours(std::uint16_t attribute, ColourModel model) {
    CellStyle style = style_for_attribute(attribute, model);
    // Curses keeps pair 0 for the terminal's own colours, so it has no entry in colour_pairs. What
    // it shows is known only if the model takes it to be grey on black; otherwise there is no
    // answer.
    if (style.pair == 0) {
        if (!model.default_pair_is_grey_on_black) return std::nullopt;
        return ShownColours{7, 0, style.bold};
    }
    for (const PairColours& pair : colour_pairs(model)) {
        if (pair.pair == style.pair) return ShownColours{pair.foreground, pair.background, style.bold};
    }
    // The style names a pair that was not defined at start-up. The empty result makes the caller's
    // check fail.
    return std::nullopt;
}

TEST(TerminalColours, TheRichestModelThePairsAllowIsChosen) {
    struct Case {
        int colours;
        int pairs;
        ColourModel expected;
    };
    // Sixteen colours make 16 * 16 = 256 combinations. With 257 pairs they fit beside pair 0; with
    // 256 only 255 are left beside it, so one combination must use pair 0 and the flag turns true.
    // Eight colours work the same way, with 64 combinations and a step from 64 pairs to 65.
    const Case cases[] = {
        {256, 65536, {ColourDepth::sixteen, false}},
        {16, 257, {ColourDepth::sixteen, false}},
        {16, 256, {ColourDepth::sixteen, true}},   // no pair left for the terminal's own colours
        {256, 255, {ColourDepth::eight, false}},   // too few pairs for sixteen
        {8, 64, {ColourDepth::eight, true}},
        {8, 32767, {ColourDepth::eight, false}},
        {8, 63, {ColourDepth::none, false}},
        {0, 0, {ColourDepth::none, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_colour_model(c.colours, c.pairs), c.expected)
            << c.colours << " colours, " << c.pairs << " pairs";
    }
}

TEST(TerminalColours, AttributesShowTheirWindowsColours) {
    const ColourModel sixteen{ColourDepth::sixteen, false};
    const ColourModel sixteen_tight{ColourDepth::sixteen, true};
    const ColourModel eight{ColourDepth::eight, false};
    const ColourModel eight_tight{ColourDepth::eight, true};
    struct Case {
        std::uint16_t attribute;
        ColourModel model;
        ShownColours expected;
    };
    // An attribute is background digit, then foreground digit. In 0x1E the background 1 is blue,
    // ANSI 4. The foreground 0xE is binary 1110: swapping bits 0 and 2 of its low three gives 3,
    // and the bright bit adds 8, which makes 11.
    const Case cases[] = {
        // Windows blue is bit 0, red bit 2: the reverse of ANSI.
        {0x10, sixteen, {0, 4}},         // black on blue
        {0x71, sixteen, {4, 7}},         // blue on light grey
        {0x1E, sixteen, {11, 4}},        // yellow on blue
        {0x1F, sixteen, {15, 4}},        // bright white on blue
        {0x36, sixteen, {3, 6}},         // brown on cyan
        {0x4C, sixteen, {9, 1}},         // bright red on red
        {0xF0, sixteen, {0, 15}},        // bright background
        {0x07, sixteen, {7, 0}},
        {0x00, sixteen, {0, 0}},
        {0x07, sixteen_tight, {7, 0}},   // pair 0 stands in
        {0x00, sixteen_tight, {0, 0}},   // and black on black moves out of its way
        {0x9D, sixteen_tight, {13, 12}},
        // Eight colours: bright foregrounds turn bold, bright backgrounds dark.
        {0x1F, eight, {7, 4, true}},
        {0x9E, eight, {3, 4, true}},
        {0x71, eight, {4, 7}},
        {0x08, eight_tight, {0, 0, true}},  // dark grey on black stays visible
        {0x07, eight_tight, {7, 0}},
        {0x70, eight_tight, {0, 7}},
    };
    for (const Case& c : cases) {
        // Compares what is finally seen, not pair numbers, so the numbering may change freely as
        // long as the style and the pair table agree.
        EXPECT_EQ(shown_colours(c.attribute, c.model), c.expected)
            << std::hex << "attribute 0x" << c.attribute << std::dec << ", depth "
            << static_cast<int>(c.model.depth) << ", tight " << c.model.default_pair_is_grey_on_black;
    }
}

TEST(TerminalColours, EveryCombinationGetsItsOwnPairWithinTheTerminalsLimit) {
    struct Case {
        ColourModel model;
        int pair_limit;  // COLOR_PAIRS: pairs are numbered below it
        std::size_t combinations;
    };
    const Case cases[] = {
        {{ColourDepth::sixteen, false}, 257, 256},
        {{ColourDepth::sixteen, true}, 256, 256},
        {{ColourDepth::eight, false}, 65, 64},
        {{ColourDepth::eight, true}, 64, 64},
    };
    for (const Case& c : cases) {
        // Pairs and colours are counted separately. Too few pairs would mean that two combinations
        // share one, and too few colours that two pairs look alike. With eight colours the 256
        // attributes fold into 64 combinations, as brightness is carried by bold or dropped.
        std::set<int> pairs;
        std::set<std::pair<int, int>> colours;
        for (int attribute = 0; attribute < 256; ++attribute) {
            CellStyle style = style_for_attribute(static_cast<std::uint16_t>(attribute), c.model);
            ASSERT_GE(style.pair, 0);
            // Pairs are numbered from 0, so the limit itself is already out of range.
            ASSERT_LT(style.pair, c.pair_limit) << "attribute " << attribute;
            std::optional<ShownColours> shown =
                shown_colours(static_cast<std::uint16_t>(attribute), c.model);
            ASSERT_TRUE(shown) << "attribute " << attribute << " names an undefined pair";
            pairs.insert(style.pair);
            colours.insert({shown->foreground, shown->background});
        }
        EXPECT_EQ(pairs.size(), c.combinations) << "pair limit " << c.pair_limit;
        EXPECT_EQ(colours.size(), c.combinations) << "pair limit " << c.pair_limit;
    }
}

TEST(TerminalColours, WithoutColoursLightBackgroundsAreReversedAndBrightTextBold) {
    struct Case {
        std::uint16_t attribute;
        CellStyle expected;
    };
    // The expected style is pair, bold, reversed. 0x71 has a light background and a dark
    // foreground, so it is reversed; 0x1F has the foreground's bright bit set, so it is bold. Blue
    // as a background, in 0x10, is not light and leaves no trace.
    const Case cases[] = {
        {0x71, {0, false, true}},  // the selection bar
        {0x1F, {0, true, false}},
        {0x10, {0, false, false}},
        {0x07, {0, false, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(style_for_attribute(c.attribute, {}), c.expected) << std::hex << c.attribute;
    }
}

// ---------------------------------------------------------------------------------------------
// Sequences

std::string title_text(std::string_view title, unsigned code_page) {
    std::string sequence = title_sequence(title, CodePageGlyphs(code_page));
    EXPECT_TRUE(sequence.starts_with("\x1b]0;")) << sequence;
    EXPECT_TRUE(sequence.ends_with("\a")) << sequence;
    return sequence.substr(4, sequence.size() - 5);
}

TEST(TerminalSequences, TitleShowsCodePageTextAndReplacesControls) {
    struct Case {
        std::string title;
        unsigned code_page;
        std::string expected;
    };
    // The escape and bell in the fifth title would end it early and start another, so each becomes
    // a question mark and the rest stays as plain text. The next title is given with its length,
    // since its zero byte would otherwise end the string after the "x".
    const Case cases[] = {
        {"Varnel", 437, "Varnel"},
        {"(S) SRV: MAIN (Active)", 437, "(S) SRV: MAIN (Active)"},
        {"\x80", 437, "\u00C7"},
        {"\x80", 866, "\u0410"},
        {"A\x1b]0;B\x07", 437, "A?]0;B?"},
        {std::string("x\0y\x7f", 4), 437, "x?y?"},
        {"\x01\x1f", 437, "??"},  // no smiley in a title: a control byte is never text here
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title_text(c.title, c.code_page), c.expected) << c.code_page;
    }
}

TEST(TerminalSequences, NoByteOfAnyCodePageReachesTheTitleAsAControlCharacter) {
    std::string every_byte;
    // The zero byte is included, which is why the string is built by appending and not from a
    // literal.
    for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    for (unsigned code_page : {437u, 850u, 852u, 866u, 1250u, 1251u, 1252u}) {
        std::string text = title_text(every_byte, code_page);
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Where char is signed, a UTF-8 byte above 0x7F would be negative and pass for a
            // control in the comparison below.
            auto byte = static_cast<unsigned char>(text[i]);
            ASSERT_FALSE(byte < 0x20 || byte == 0x7F) << "code page " << code_page << " at " << i;
            // C1 controls in UTF-8 are C2 80 to C2 9F.
            bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                      static_cast<unsigned char>(text[i + 1]) < 0xA0;
            ASSERT_FALSE(c1) << "code page " << code_page << " at " << i;
        }
    }
}

TEST(TerminalSequences, KeyboardModesAreUndoneBeforeTheAlternateScreenIsLeft) {
    // The kitty keyboard flags live on a stack per screen: popped after leaving the alternate
    // screen, they would pop the shell's.
    ModeSequences sequences = mode_sequences(
        {"\x1b[?1h\x1b=", "\x1b[?1l\x1b>", "\x1b[?1049l", "\x1b[?25h", "\x1b[m"}, true);
    // The emergency string has to do the whole exit by itself, so the order of the parts within
    // this one string is what counts.
    const std::string& emergency = sequences.emergency;
    std::size_t leave_screen = emergency.find("\x1b[?1049l");
    ASSERT_NE(leave_screen, std::string::npos);
    for (std::string_view undo : {"\x1b[<u", "\x1b[?9001l", "\x1b>"}) {
        std::size_t at = emergency.find(undo);
        // The messages leave out the first byte, the escape. Printed whole, the sequence would act
        // on the terminal that runs the tests.
        ASSERT_NE(at, std::string::npos) << undo.substr(1);
        EXPECT_LT(at, leave_screen) << undo.substr(1);
        EXPECT_NE(sequences.leave.find(undo), std::string::npos) << undo.substr(1);
    }
    // The title is put back after the alternate screen has been left, unlike the keyboard modes.
    EXPECT_GT(emergency.find("\x1b[23;0t"), leave_screen);
    EXPECT_NE(emergency.find("\x1b[?25h"), std::string::npos);

    for (std::string_view set : {"\x1b=", "\x1b[>29u", "\x1b[?9001h", "\x1b[22;0t"}) {
        EXPECT_NE(sequences.enter.find(set), std::string::npos) << set.substr(1);
    }
}

TEST(TerminalSequences, KeypadApplicationModeAndDefaultsFillWhatTheTerminfoLacks) {
    struct Case {
        std::string_view keypad_on;
        std::string expected_enter_start;
    };
    const Case cases[] = {
        {"\x1b[?1h\x1b=", "\x1b[?1h\x1b=\x1b[>29u"},  // already there: not twice
        {"\x1b[?1h", "\x1b[?1h\x1b=\x1b[>29u"},
        {"", "\x1b=\x1b[>29u"},
        {"\x1b=$<5>", "\x1b=\x1b[>29u"},              // padding is for serial lines
    };
    for (const Case& c : cases) {
        // The other four strings are empty, as for a terminal whose terminfo entry lacks them, and
        // titles are off. That is why no title may be saved on entry and nothing is left to send
        // after leaving.
        ModeSequences sequences = mode_sequences({c.keypad_on, {}, {}, {}, {}}, false);
        EXPECT_TRUE(sequences.enter.starts_with(c.expected_enter_start)) << sequences.enter.substr(1);
        EXPECT_EQ(sequences.enter.find("\x1b[22;0t"), std::string::npos);
        EXPECT_TRUE(sequences.after_leave.empty());
        // With no terminfo strings at all the emergency exit still leaves the alternate screen
        // and shows the cursor.
        EXPECT_NE(sequences.emergency.find("\x1b[?1049l"), std::string::npos);
        EXPECT_NE(sequences.emergency.find("\x1b[?25h"), std::string::npos);
    }
    // A terminfo delay has the form $<...>, with options such as * or / inside. It is an
    // instruction to the sender, and would appear as text if it were sent.
    EXPECT_EQ(strip_terminfo_padding("\x1b[?5h$<100/>\x1b[?5l$<2*>"), "\x1b[?5h\x1b[?5l");
}

TEST(TerminalSequences, TitlesGoOnlyToTerminalsThatTakeThem) {
    for (const char* name : {"xterm-256color", "tmux-256color", "screen", "vte-256color"}) {
        EXPECT_TRUE(terminal_takes_title(name)) << name;
    }
    for (const char* name : {"linux", "vt100", "vt220", "dumb"}) {
        EXPECT_FALSE(terminal_takes_title(name)) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// The console on a memory file

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old value is copied, because the pointer from getenv may no longer be valid after
        // setenv. The name is kept only as a pointer and must outlive the object, as a literal
        // does.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        // A variable that was not set before is removed again, which is not the same as leaving it
        // empty. Nested objects for one variable unwind in reverse order, so each finds the value
        // it replaced.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string utf8(char32_t code_point) { return utf8_encode(code_point); }

// Window-size requests (CSI 8 ; rows ; columns t), told apart from cursor moves to row 8.
std::size_t resize_requests_in(const std::string& text) {
    static const std::regex request("\x1b\\[8;[0-9]+;[0-9]+t");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), request),
                                                  std::sregex_iterator()));
}

// A terminal of 100 x 30 whose output lands in a memory file and whose keyboard is a pipe.
class TerminalConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A memory file is not a terminal and has no window size of its own, so LINES and COLUMNS
        // below supply the 100 x 30.
        output_ = UniqueFd(memfd_create("terminal-output", MFD_CLOEXEC));
        ASSERT_GE(output_.get(), 0);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        input_read_ = UniqueFd(fds[0]);
        input_write_ = UniqueFd(fds[1]);
    }

    void TearDown() override {
        // Runs while the descriptors are still open, so the console can write its closing
        // sequences. Tests that have already restored it rely on a second restore doing nothing.
        if (console_) console_->restore();
    }

    // Opens the console and throws away what opening sent, so that a test sees only the bytes it
    // causes itself. Tests about the opening sequences build the console by hand instead.
    Console& open_console(bool handle_signals = false) {
        console_ = make_terminal_console({input_read_.get(), output_.get(), handle_signals});
        console_->open_own_console();
        console_->set_output_code_page(437);
        console_->flush();
        take_output();
        return *console_;
    }

    // What the terminal received since the last call.
    std::string take_output() {
        // Seeking to the end gives the size and leaves the shared file offset where the console's
        // next write belongs. pread then reads the new bytes without moving that offset, which an
        // ordinary read from an earlier place would disturb.
        off_t end = lseek(output_.get(), 0, SEEK_END);
        std::string bytes(static_cast<std::size_t>(end - taken_), '\0');
        if (!bytes.empty()) {
            EXPECT_EQ(pread(output_.get(), bytes.data(), bytes.size(), taken_),
                      static_cast<ssize_t>(bytes.size()));
        }
        taken_ = end;
        return bytes;
    }

    void type(std::string_view bytes) {
        ASSERT_EQ(write(input_write_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Waits for one record and returns nothing when the time runs out, so a missing record fails
    // the test rather than hanging it. wait_any_for gives the index of the signalled object, which
    // can only be 0 for a list of one.
    std::optional<InputRecord> next_record() {
        Waitable* input = &console_->input_waitable();
        if (wait_any_for(std::span<Waitable* const>(&input, 1), BOUND_MS) != 0) return std::nullopt;
        return console_->read_input();
    }

    // The variables are set as the fixture is constructed, before SetUp runs. Members are
    // destroyed in reverse order, so the console goes first and the descriptors and the
    // environment outlast it.
    ScopedEnvironment terminal_{"TERM", "xterm-256color"};
    ScopedEnvironment lines_{"LINES", "30"};
    ScopedEnvironment columns_{"COLUMNS", "100"};
    UniqueFd output_;
    UniqueFd input_read_;
    UniqueFd input_write_;
    // How far into the memory file take_output has already handed out.
    off_t taken_ = 0;
    std::unique_ptr<Console> console_;
};

TEST_F(TerminalConsoleTest, NothingReachesTheTerminalBeforeOpen) {
    console_ = make_terminal_console({input_read_.get(), output_.get(), false});
    write_text(*console_, {0, 0}, "drawn early");
    console_->set_title("early");
    console_->flush();
    // Even restore must stay silent: leaving an alternate screen that was not entered would
    // disturb the user's own.
    console_->restore();
    EXPECT_EQ(take_output(), "");
}

TEST_F(TerminalConsoleTest, OpeningTakesTheAlternateScreenAndTheKeyboardModes) {
    console_ = make_terminal_console({input_read_.get(), output_.get(), false});
    console_->open_own_console();
    std::string sent = take_output();
    std::size_t alternate = sent.find("\x1b[?1049h");
    ASSERT_NE(alternate, std::string::npos);
    for (std::string_view mode : {"\x1b=", "\x1b[>29u", "\x1b[?9001h", "\x1b[22;0t"}) {
        // Keyboard flags are kept per screen, so modes set before the switch would belong to the
        // shell's screen, not to this one.
        EXPECT_GT(sent.find(mode), alternate) << mode.substr(1);
    }
}

TEST_F(TerminalConsoleTest, WritesThatChangeNothingAndIdleFlushesSendNothing) {
    Console& console = open_console();
    write_text(console, {0, 0}, std::string(SCREEN_CELLS, 'x'));
    console.fill_attribute({0, 0}, 0x1F, SCREEN_CELLS);
    console.set_cursor_position({5, 5});
    console.flush();
    EXPECT_NE(take_output(), "");

    // The same screen is drawn again, partly through other methods than before: an array of
    // attributes in place of a fill, and a fill over the 80 cells of row 24. Only the resulting
    // contents may count.
    write_text(console, {0, 0}, std::string(SCREEN_CELLS, 'x'));
    std::vector<std::uint16_t> same(SCREEN_CELLS, 0x1F);
    console.write_attributes({0, 0}, same);
    console.fill_chars({0, 24}, 'x', 80);
    console.set_cursor_position({5, 5});
    console.set_cursor_position({80, 0});  // outside the buffer: refused
    console.flush();
    console.flush();
    // Runs by hand the hook that otherwise runs before a blocking wait. With nothing new in the
    // grid it must be as silent as flush.
    run_before_block_hook();
    EXPECT_EQ(take_output(), "");

    write_text(console, {40, 12}, "y");
    console.flush();
    std::string one_cell = take_output();
    EXPECT_NE(one_cell.find('y'), std::string::npos);
    EXPECT_LT(one_cell.size(), 60u) << "one cell repainted the screen";
}

// Each write to a terminal wakes whatever reads it; a frame spread over many writes costs the
// program and the terminal a wake-up each and can show half drawn.
TEST_F(TerminalConsoleTest, AFrameGoesOutInOneWrite) {
    int pair[2];
    // A sequenced-packet socket keeps message boundaries, so the number of records received is the
    // number of writes made. A pipe or stream socket would join them.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd terminal_side(pair[0]);
    UniqueFd reader(pair[1]);  // every write arrives as a record of its own
    // Drains the socket and counts. MSG_DONTWAIT makes recv fail on an empty socket, which ends
    // the loop. A record longer than the buffer would be cut, but still counts as one.
    auto count_writes = [&] {
        int writes = 0;
        char record[65536];
        while (recv(reader.get(), record, sizeof record, MSG_DONTWAIT) > 0) ++writes;
        return writes;
    };
    console_ = make_terminal_console({input_read_.get(), terminal_side.get(), false});
    console_->open_own_console();
    console_->flush();
    // Takes away the writes made while opening, which are not limited to one.
    count_writes();

    for (int row = 0; row < SCREEN_ROWS; ++row) {
        // The start column varies with the row, so the frame has 25 separate runs to reach by
        // cursor moves, and the fill below adds a change of colour.
        write_text(*console_, {row % 7, row}, "a line of its own");
    }
    console_->fill_attribute({0, 12}, 0x1E, SCREEN_COLUMNS);
    console_->flush();
    EXPECT_EQ(count_writes(), 1);
}

TEST_F(TerminalConsoleTest, EveryByteShowsAsItsGlyphNeverAsAControlCharacter) {
    Console& console = open_console();
    std::vector<std::uint8_t> controls;
    // The range starts at 1, leaving byte 0 out, and adds the delete byte as well as a frame
    // corner from the upper half.
    for (int byte = 1; byte < 32; ++byte) controls.push_back(static_cast<std::uint8_t>(byte));
    controls.push_back(127);
    controls.push_back(201);
    console.write_chars({0, 3}, controls);
    console.flush();
    std::string sent = take_output();

    CodePageGlyphs cp437(437);
    for (std::uint8_t byte : controls) {
        EXPECT_NE(sent.find(utf8(cp437.glyph(byte))), std::string::npos) << "byte " << int{byte};
    }
    EXPECT_NE(sent.find("\u263A"), std::string::npos);  // byte 1, the smiley
    EXPECT_NE(sent.find("\u2554"), std::string::npos);  // byte 201, the frame corner
}

TEST_F(TerminalConsoleTest, CursorFollowsItsInformationAndPosition) {
    Console& console = open_console();
    console.set_cursor_info({25, false});
    console.flush();
    EXPECT_NE(take_output().find("\x1b[?25l"), std::string::npos);
    EXPECT_EQ(console.cursor_info(), (CursorInfo{25, false}));

    console.set_cursor_info({25, true});
    console.set_cursor_position({9, 4});
    console.flush();
    std::string shown = take_output();
    EXPECT_NE(shown.find("\x1b[?25h"), std::string::npos);
    // Terminal positions count from 1 and name the row first, so column 9 of row 4 is sent as
    // 5;10.
    EXPECT_NE(shown.find("\x1b[5;10H"), std::string::npos);
}

TEST_F(TerminalConsoleTest, TitleIsSentOnceAndCannotCarryEscapes) {
    Console& console = open_console();
    console.set_title("SRV: MAIN\x1b]0;owned\x07");
    console.flush();
    // The text after the escape survives as harmless characters. The final bell is the sequence's
    // own end, not the one from the title, which has become the second question mark.
    EXPECT_NE(take_output().find("\x1b]0;SRV: MAIN?]0;owned?\x07"), std::string::npos);

    // The same title again differs in nothing from what was sent, so it costs no output.
    console.set_title("SRV: MAIN\x1b]0;owned\x07");
    console.flush();
    EXPECT_EQ(take_output(), "");
}

TEST_F(TerminalConsoleTest, CodePageChangeRepaintsAndAnUnknownPageIsRefused) {
    Console& console = open_console();
    std::uint8_t byte = 0x80;
    console.write_chars({0, 0}, {&byte, 1});
    console.flush();
    EXPECT_NE(take_output().find("\u00C7"), std::string::npos);

    // The byte in the grid stays 0x80 but now stands for another letter, so comparing cells alone
    // would find nothing to draw. The change of page has to force the repaint.
    console.set_output_code_page(866);
    EXPECT_EQ(console.output_code_page(), 866u);
    console.flush();
    EXPECT_NE(take_output().find("\u0410"), std::string::npos);

    // A refused page leaves the old one in force and does not cause a repaint either.
    console.set_output_code_page(4242);
    EXPECT_EQ(console.output_code_page(), 866u);
    console.flush();
    EXPECT_EQ(take_output(), "");
}

// The common 80 x 24 terminal: asked once to grow where it takes the request, and the title
// says what stays hidden until it does.
TEST_F(TerminalConsoleTest, ASmallerXtermIsAskedOnceToGrowAndTheTitleCountsHiddenRows) {
    // These hide the fixture's 100 x 30 until the end of the test, and must be set before the
    // console is opened.
    ScopedEnvironment rows("LINES", "24");
    ScopedEnvironment columns("COLUMNS", "80");
    // Signals are handled here, since the test changes the size through SIGWINCH. The one request
    // to grow falls into the output that open_console discards.
    Console& console = open_console(true);
    console.set_title("SRV: MAIN");
    console.flush();
    std::string sent = take_output();
    EXPECT_NE(sent.find("\x1b]0;SRV: MAIN - 1 row hidden\x07"), std::string::npos);

    ScopedEnvironment still_small("LINES", "20");
    // The signal makes the console look up its size again, which it finds in the changed LINES.
    // Waiting for the record before the flush ensures that the new size has been taken in; with 20
    // of 25 rows showing, 5 are hidden.
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    ASSERT_TRUE(next_record());
    console.flush();
    sent += take_output();
    EXPECT_NE(sent.find("\x1b]0;SRV: MAIN - 5 rows hidden\x07"), std::string::npos);

    ScopedEnvironment grown("LINES", "25");
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    ASSERT_TRUE(next_record());
    console.flush();
    std::string after_growing = take_output();
    EXPECT_NE(after_growing.find("\x1b]0;SRV: MAIN\x07"), std::string::npos);

    console.restore();
    std::string all = std::string(sent) + after_growing;
    // The output gathered since opening covers two resizes and the restore, so a count of zero
    // means that neither set off a second request.
    EXPECT_EQ(resize_requests_in(all), 0u) << "asked again after open";
}

TEST_F(TerminalConsoleTest, TheGrowRequestGoesOnlyToXtermsAndOnlyWhenSmaller) {
    struct Case {
        const char* terminal;
        const char* lines;
        const char* columns;
        const char* request;  // null: none
    };
    // The height asked for is 25 rows and the width is the larger of 80 and the present one, so a
    // terminal 132 wide keeps its width.
    const Case cases[] = {
        {"xterm-256color", "24", "80", "\x1b[8;25;80t"},
        {"xterm", "24", "132", "\x1b[8;25;132t"},  // wider stays wider
        {"xterm-256color", "30", "100", nullptr},
        {"tmux-256color", "24", "80", nullptr},
        {"screen", "24", "80", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal + std::string(" ") + c.columns + "x" + c.lines);
        ScopedEnvironment terminal("TERM", c.terminal);
        ScopedEnvironment rows("LINES", c.lines);
        ScopedEnvironment columns("COLUMNS", c.columns);
        // Moves the mark to the end of the file, so that what follows holds this case's output
        // only, opening sequences included.
        taken_ = lseek(output_.get(), 0, SEEK_END);
        console_ = make_terminal_console({input_read_.get(), output_.get(), false});
        console_->open_own_console();
        console_->flush();
        console_->restore();
        std::string sent = take_output();
        EXPECT_EQ(resize_requests_in(sent), c.request ? 1u : 0u);
        if (c.request) {
            EXPECT_NE(sent.find(c.request), std::string::npos);
        }
        // The console of this case is gone before its environment is put back and the next one is
        // made on the same descriptors.
        console_.reset();
    }
}

TEST_F(TerminalConsoleTest, SizesReportTheTerminalUntilTheBufferIsSet) {
    Console& console = open_console();
    EXPECT_EQ(console.largest_window_size(), (Size{100, 30}));
    EXPECT_EQ(console.buffer_size(), (Size{100, 30}));
    // The rectangle names its first and last cells, both included, so 0 to 79 and 0 to 24 make 80
    // x 25. The window is made small first, because a Windows console refuses a buffer smaller
    // than its window.
    console.set_window_rect({0, 0, 79, 24});
    console.set_buffer_size({80, 25});
    EXPECT_EQ(console.buffer_size(), (Size{80, 25}));
    EXPECT_EQ(console.largest_window_size(), (Size{100, 30}));
}

TEST_F(TerminalConsoleTest, RestoreUndoesTheModesOnTheAlternateScreenAndOnlyOnce) {
    Console& console = open_console();
    console.set_title("Varnel");
    console.restore();
    std::string sent = take_output();
    std::size_t leave_screen = sent.find("\x1b[?1049l");
    ASSERT_NE(leave_screen, std::string::npos);
    for (std::string_view undo : {"\x1b[<u", "\x1b[?9001l", "\x1b>"}) {
        std::size_t at = sent.find(undo);
        ASSERT_NE(at, std::string::npos) << undo.substr(1);
        // The order matters in a normal exit just as in the emergency one: sent after the switch,
        // the undo would reach the shell's screen.
        EXPECT_LT(at, leave_screen) << undo.substr(1);
    }
    EXPECT_GT(sent.rfind("\x1b[23;0t"), leave_screen);

    // Once restored the console stays closed: neither a second restore nor drawing may write to a
    // terminal that belongs to the shell again.
    console.restore();
    write_text(console, {0, 0}, "after");
    console.flush();
    EXPECT_EQ(take_output(), "");
}

TEST_F(TerminalConsoleTest, KeysAndALoneEscapeArriveAsInputRecords) {
    open_console();
    type("a");
    std::optional<InputRecord> key = next_record();
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->is_key_down());
    EXPECT_EQ(key->key.ascii_char, 'a');

    // Nothing follows the Escape: once the input has been idle it is the Esc key, not the
    // start of a sequence left waiting for ever.
    type("\x1b");
    std::optional<InputRecord> escape;
    // Records other than key presses are passed over. The loop also ends when next_record runs out
    // of time, and the check after it reports that.
    while ((escape = next_record()) && !escape->is_key_down()) {
    }
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->key.virtual_key, VK_ESCAPE);
}

TEST_F(TerminalConsoleTest, TheWaitableIsSignalledExactlyWhileRecordsArePending) {
    Console& console = open_console();
    Waitable* input = &console.input_waitable();
    std::span<Waitable* const> just_input(&input, 1);
    // A wait of 0 ms only looks, and -1 means that nothing was signalled.
    EXPECT_EQ(wait_any_for(just_input, 0), -1);

    type("xy");
    std::vector<InputRecord> records;
    while (records.size() < 2) {
        std::optional<InputRecord> record = next_record();
        ASSERT_TRUE(record);
        if (record->is_key_down()) records.push_back(*record);
    }
    EXPECT_EQ(records[0].key.ascii_char, 'x');
    EXPECT_EQ(records[1].key.ascii_char, 'y');
    // With both keys read the object must be quiet again, or a caller waiting on it would spin
    // without getting anything to read.
    EXPECT_EQ(wait_any_for(just_input, 0), -1);
}

TEST_F(TerminalConsoleTest, EndOfInputLeavesTheConsoleQuietAndRestorable) {
    Console& console = open_console();
    type("q");
    // The byte already in the pipe is still delivered before the end of input is seen, so the "q"
    // must not be lost.
    input_write_.reset();  // end of input
    std::optional<InputRecord> key;
    while ((key = next_record()) && !key->is_key_down()) {
    }
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key.ascii_char, 'q');
    Waitable* input = &console.input_waitable();
    // A descriptor at its end counts as readable for good, so passing that on would keep waiters
    // awake without a record to read. Signals are not handled in this console; the last test shows
    // what the end of input does where they are.
    EXPECT_EQ(wait_any_for(std::span<Waitable* const>(&input, 1), 0), -1);
    console.restore();  // the reader, past the end of its input, still stops
}

// A masked box is recorded once, as it opened, however many keys are typed into it: the
// recording tells neither the password's length nor its rhythm. An unmasked one records each key.
TEST_F(TerminalConsoleTest, AMaskedInputBoxIsRecordedOnceAndTheScreenAfterItAgain) {
    for (bool masked : {true, false}) {
        SCOPED_TRACE(masked ? "masked" : "plain");
        char name[] = "/tmp/varnel-box-recording-XXXXXX";
        const int made = mkstemp(name);
        ASSERT_GE(made, 0);
        close(made);
        std::string error;
        std::shared_ptr<ScreenRecording> recording = ScreenRecording::create(name, "Varnel", error);
        ASSERT_TRUE(recording) << error;
        // The box draws on and reads from the console installed for the whole program, so this one
        // has to be installed rather than kept in the fixture.
        install_console(make_terminal_console({input_read_.get(), output_.get(), false, recording}));
        console().open_own_console();
        console().set_output_code_page(437);

        // The keys wait in the pipe until the box reads them. The carriage return is Enter, which
        // closes the box and does not become part of the text.
        type("hunter2\r");
        std::optional<SecretText> typed = widgets::input_box("Password:", 10, 5, 20, masked);
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->view(), "hunter2");
        write_text(console(), {0, 0}, "after the box");
        console().restore();
        // The console shares ownership of the recording, so both it and the local pointer must be
        // let go before the file is closed and can be read.
        install_console(nullptr);
        recording.reset();

        auto parsed = test::read_recording(name);
        std::filesystem::remove(name);
        ASSERT_TRUE(parsed);
        std::size_t stars = 0;
        // A plain box shows the letters themselves and "hunter2" has no star in it, so the count
        // must be zero in both rounds.
        for (const auto& event : parsed->events) stars += static_cast<std::size_t>(std::ranges::count(event.data, '*'));
        EXPECT_EQ(stars, 0u) << "a masked key reached the recording";
        // The screen before the box, the box, then (masked) the screen after it or (plain)
        // one event per key and the screen after it.
        EXPECT_EQ(parsed->events.size(), masked ? 3u : 3u + 7u);
        test::ReplayTerminal replay(SCREEN_COLUMNS, SCREEN_ROWS);
        replay.play(*parsed);
        // Whatever was left out while the box was open, the recording must have resumed by the
        // time this line was written.
        EXPECT_EQ(replay.row_text(0), "after the box");
    }
}

TEST_F(TerminalConsoleTest, ResizeWakesTheReaderAndRepaintsFromTheGrid) {
    Console& console = open_console(true);
    write_text(console, {0, 7}, "kept in the grid");
    console.flush();
    take_output();

    // The change of width alone is enough. COLUMNS is changed before the signal, because the
    // console looks at it when the signal arrives.
    ScopedEnvironment narrower("COLUMNS", "60");
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    std::optional<InputRecord> record = next_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, InputKind::window_resized);
    EXPECT_EQ(console.largest_window_size(), (Size{60, 30}));

    console.flush();
    std::string repaint = take_output();
    // The grid has not changed since the last flush, but a resized terminal may have lost its
    // contents, so the text must be sent again from the grid.
    EXPECT_NE(repaint.find("kept in the grid"), std::string::npos);
}

TEST_F(TerminalConsoleTest, DrawingAndRefreshingOnTwoThreadsAtOnce) {
    Console& console = open_console();
    std::atomic<bool> drawing{true};
    std::thread refresher([&] {
        // Flushes without a pause, so that it often falls between the calls below and inside them.
        // The frames it sends may show any mixture of rounds; only the final state is checked.
        while (drawing.load()) {
            console.flush();
            run_before_block_hook();
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto attribute = static_cast<std::uint16_t>(0x10 + round % 16);
        console.fill_chars({0, 0}, static_cast<std::uint8_t>('a' + round % 26), SCREEN_CELLS);
        console.fill_attribute({0, 0}, attribute, SCREEN_CELLS);
        console.set_cursor_position({round % SCREEN_COLUMNS, round % SCREEN_ROWS});
        console.set_title(round % 2 ? "odd" : "even");
    }
    // The refresher must have ended before the last flush, or its output could arrive after
    // take_output and be taken for a change.
    drawing.store(false);
    refresher.join();
    console.flush();
    take_output();
    // The last round was 199, and 199 % 26 is 17, so this repeats its letter "r". If the screen
    // already shows that round, the repeat changes nothing and sends nothing.
    console.fill_chars({0, 0}, 'a' + 199 % 26, SCREEN_CELLS);
    console.flush();
    EXPECT_EQ(take_output(), "") << "the last drawing was not on the screen yet";
}

// ---------------------------------------------------------------------------------------------
// Raw mode on a pseudo-terminal, and signals in a child process

class PseudoTerminal {
public:
    PseudoTerminal() {
        int controller = -1;
        int terminal = -1;
        // If openpty fails both descriptors stay unset, and ok() tells the test to stop.
        if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) == 0) {
            controller_ = UniqueFd(controller);
            terminal_ = UniqueFd(terminal);
        }
    }
    bool ok() const { return terminal_.get() >= 0; }
    int terminal() const { return terminal_.get(); }
    termios modes() const {
        termios modes{};
        tcgetattr(terminal_.get(), &modes);
        return modes;
    }

private:
    // Not read from, but it has to stay open: closing the controlling side hangs up the terminal.
    UniqueFd controller_;
    UniqueFd terminal_;
};

bool same_modes(const termios& a, const termios& b) {
    // Compares the fields one by one, since the structure may hold padding that a comparison of
    // raw memory would include.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST_F(TerminalConsoleTest, RawModeWhileOpenAndTheOriginalModesAfterRestore) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    termios original = pty.modes();
    // The terminal must start in line mode, or finding it raw later would prove nothing.
    ASSERT_TRUE(original.c_lflag & ICANON);

    console_ = make_terminal_console({pty.terminal(), output_.get(), false});
    console_->open_own_console();
    termios raw = pty.modes();
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) << "Ctrl+C must be a key";
    EXPECT_FALSE(raw.c_iflag & (IXON | ICRNL)) << "Ctrl+S, Ctrl+Q and Enter must be keys";
    // A read returns as soon as one byte is there, so a key is not held back until more have
    // arrived.
    EXPECT_EQ(raw.c_cc[VMIN], 1);

    console_->restore();
    EXPECT_TRUE(same_modes(pty.modes(), original));
}

// In a child: open a console on the pseudo-terminal and the memory file, then die of `signal`.
[[noreturn]] void open_and_die(int input_fd, int output_fd, int signal_number) {
    // Some of the signals tried would otherwise leave a core file on every run.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::unique_ptr<Console> console = make_terminal_console({input_fd, output_fd, true});
    console->open_own_console();
    write_text(*console, {0, 0}, "about to die");
    console->flush();
    raise(signal_number);
    // An ordinary exit code fails the parent's check for death by signal. _exit also keeps the
    // child from running the exit handlers it inherited from the test program.
    _exit(99);  // not reached: the signal ends the process
}

TEST_F(TerminalConsoleTest, ASignalRestoresTheTerminalAndEndsTheProcessWithThatSignal) {
    for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal_number));
        // A new terminal for each signal, so modes left wrong by one case cannot pass for the
        // original ones in the next.
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        termios original = pty.modes();
        take_output();

        // The child inherits the memory file together with its offset, so the parent can read from
        // it what the child sent. The console is made only in the child; the parent has none open
        // when it forks.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) open_and_die(pty.terminal(), output_.get(), signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The handler must restore the terminal and then let the signal take its course. An
        // orderly exit would hide from the parent process why the program ended.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal_number);

        std::string sent = take_output();
        std::size_t drawn = sent.find("about to die");
        std::size_t leave_screen = sent.rfind("\x1b[?1049l");
        ASSERT_NE(drawn, std::string::npos);
        ASSERT_NE(leave_screen, std::string::npos);
        // The drawing has to come before the exit sequences: anything drawn after the switch would
        // land on the shell's screen.
        EXPECT_GT(leave_screen, drawn);
        std::size_t kitty_pop = sent.rfind("\x1b[<u");
        ASSERT_NE(kitty_pop, std::string::npos);
        EXPECT_LT(kitty_pop, leave_screen);
        EXPECT_GT(sent.rfind("\x1b[?25h"), leave_screen);
        // The modes belong to the terminal and outlive the child, so the parent can check them
        // through its own descriptor.
        EXPECT_TRUE(same_modes(pty.modes(), original));
    }
}

TEST_F(TerminalConsoleTest, EndOfTheTerminalsInputEndsTheProgramAsAHangUpWould) {
    take_output();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A pipe reports its end only when the last write end is closed, and the child inherited a
        // copy of this one.
        input_write_.reset();  // only the parent may keep the input open
        std::unique_ptr<Console> console = make_terminal_console({input_read_.get(), output_.get(), true});
        console->open_own_console();
        Waitable* input = &console->input_waitable();
        // The loop has no way out of its own, so the child can end only by a signal.
        for (;;) {  // a program waiting for keys
            if (wait_any_for(std::span<Waitable* const>(&input, 1), BOUND_MS) == 0) console->read_input();
        }
    }
    // One key comes before the end of input, so the child meets the end after it has had something
    // to read.
    type("q");
    input_write_.reset();

    int status = 0;
    pid_t ended = 0;
    // Looks every 20 ms for up to 10 seconds. A blocking waitpid would hang the test run if the
    // child did not end.
    for (int waited_ms = 0; waited_ms < BOUND_MS && ended == 0; waited_ms += 20) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) usleep(20000);
    }
    if (ended == 0) {
        // A child that is still running is killed and reaped before the failure is reported, so it
        // does not outlive the test.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the program still waits for keys after the end of its input";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    // The child gets the signal that a closing terminal window would send, and the check below
    // shows that the screen was restored on the way out.
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    EXPECT_NE(take_output().rfind("\x1b[?1049l"), std::string::npos) << "the terminal is restored";
}

}  // namespace
}  // namespace varnel::platform
