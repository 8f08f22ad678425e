// Key strings of --send: each word to the code of the key table, and the words refused.
#include "shell/script_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::shell {
namespace {

// Key strings are turned into 16-bit codes and compared with literal tables, first for one string
// and then for a list of words. A key that has a character carries it in the high byte with a zero
// low byte, so "l" is 0x6C00 and Enter 0x0D00; a key without one has a zero high byte and its code
// in the low byte, so F1 is 0x003B. Both parsers give codes only on success: the failing cases
// pass in a filled vector and expect it back unchanged.
struct KeysCase {
    const char* name;
    const char* keys;
    std::vector<std::uint16_t> codes;
};

TEST(ScriptKeys, EachWordBecomesTheCodeOfTheKeyTable) {
    // A blank is typed only between two text words. In "a   b Enter" the three blanks give three
    // 0x2000 codes, but the one before Enter gives none; in "a  Enter  b" both gaps merely
    // separate. Ctrl keeps the low five bits of the character: "c" is 0x63, which gives 0x03 and
    // so 0x0300. With a function key Shift wins over Ctrl, so C-S-F3 has the code of S-F3: 0x0054
    // for S-F1 plus 2 is 0x0056.
    const KeysCase cases[] = {
        {"text words are typed with one space between them", "ls -l", {0x6C00, 0x7300, 0x2000, 0x2D00, 0x6C00}},
        {"blanks between text words are typed as they stand", "a   b Enter", {0x6100, 0x2000, 0x2000, 0x2000, 0x6200, 0x0D00}},
        {"blanks around a key name only part words", "a  Enter  b", {0x6100, 0x0D00, 0x6200}},
        {"quotes keep blanks and make a name text", "'a  b' \"Enter\"",
         {0x6100, 0x2000, 0x2000, 0x6200, 0x2000, 0x4500, 0x6E00, 0x7400, 0x6500, 0x7200}},
        {"a name between text words ends the text", "a Enter b", {0x6100, 0x0D00, 0x6200}},
        {"lower-case names are text", "end up", {0x6500, 0x6E00, 0x6400, 0x2000, 0x7500, 0x7000}},
        {"plain keys", "Escape Tab BSpace Space Up Down Left Right Home End PageUp PageDown IC DC",
         {0x1B00, 0x0900, 0x0800, 0x2000, 0x0048, 0x0050, 0x004B, 0x004D, 0x0047, 0x004F, 0x0049, 0x0051, 0x0052,
          0x0053}},
        {"Shift-Tab in both spellings", "BTab S-Tab", {0x000F, 0x000F}},
        {"function keys and their modifiers, Shift first", "F1 F10 S-F1 C-F2 C-S-F3 M-F7 Alt-F10",
         {0x003B, 0x0044, 0x0054, 0x005F, 0x0056, 0x006E, 0x0071}},
        {"Ctrl with letters and punctuation gives control characters", "C-c C-[ Ctrl-z", {0x0300, 0x1B00, 0x1A00}},
        {"Ctrl with Page Up has its own code", "C-PageUp C-PageDown", {0x007C, 0x007D}},
        {"Alt with a letter sends the letter, as the table has no code of its own", "M-x", {0x7800}},
        {"Shift with a letter sends the capital", "S-a", {0x4100}},
        {"Shift with a digit or punctuation sends what Shift gives at the keyboard", "S-1 S-/ Shift-[ S-=",
         {0x2100, 0x3F00, 0x7B00, 0x2B00}},
        {"Ctrl takes the unshifted key, as the keyboard decoder does", "C-S-a C-S-[", {0x0100, 0x1B00}},
        {"a backslash takes the next byte as it is", "\\'x", {0x2700, 0x7800}},
    };
    for (const KeysCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> codes;
        std::string error;
        // The codes are compared only after a successful parse, and a refusal prints the parser's
        // own message.
        ASSERT_TRUE(parse_script_keys(c.keys, codes, error)) << error;
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(ScriptKeys, ANameWithoutACodeIsRefusedAndNothingIsReturned) {
    // Two kinds of word are refused: those that look like a key name but are none, and real keys
    // that have no code or that the client uses itself. An empty or blank string is refused too,
    // so success means there is something to send.
    const char* refused[] = {
        "Entr",          // looks like a name, is none
        "a Enter Hello",  // a capitalised word must be a name: quote it to type it
        "C-Nothing",     // a modifier promises a name
        "Alt-F2",        // the client's own exit key
        "M-F1",          // the client's own screen menu
        "F11",           // no code in the table
        "F13",
        "C-Space",       // no character and no code
        "'open",         // an unclosed quote
        "",
        "   ",
    };
    for (const char* keys : refused) {
        SCOPED_TRACE(keys);
        // The two codes stand for a caller's earlier content. In "a Enter Hello" two good words
        // come before the bad one, and their codes must not appear here.
        std::vector<std::uint16_t> codes{1, 2};
        std::string error;
        EXPECT_FALSE(parse_script_keys(keys, codes, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(codes, (std::vector<std::uint16_t>{1, 2}));
    }
}

// tmux's send-keys form: one argument a word, nothing typed between two of them.
TEST(ScriptKeys, SeveralWordsAreReadOneByOneAndJoinedWithNothingBetween) {
    // Here the caller has already split the line, so the words arrive as separate arguments.
    struct WordsCase {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::uint16_t> codes;
    };
    // Unlike "ls -l" in one string, {"a", "b"} gives no 0x2000 between the letters; a blank has to
    // be inside a word or be sent as Space. A list of one word is read like a whole key string, so
    // its quotes group "echo hi" and are not typed.
    const WordsCase cases[] = {
        {"a command and Enter", {"uptime", "Enter"}, {0x7500, 0x7000, 0x7400, 0x6900, 0x6D00, 0x6500, 0x0D00}},
        {"a word's own blanks are kept", {"a   b", "Enter"}, {0x6100, 0x2000, 0x2000, 0x2000, 0x6200, 0x0D00}},
        {"two text words are not parted", {"a", "b"}, {0x6100, 0x6200}},
        {"the one-argument form still reads quotes", {"'echo hi' Enter"},
         {0x6500, 0x6300, 0x6800, 0x6F00, 0x2000, 0x6800, 0x6900, 0x0D00}},
    };
    for (const WordsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> codes;
        std::string error;
        ASSERT_TRUE(parse_script_key_words(c.words, codes, error)) << error;
        EXPECT_EQ(codes, c.codes);
    }
    std::vector<std::uint16_t> codes{7};
    std::string error;
    // "uptime" is good and is read first, but the bad second word must discard its codes as well.
    // The message has to name the word at fault, as the caller passed several.
    EXPECT_FALSE(parse_script_key_words({"uptime", "Entr"}, codes, error)) << "a capitalised word must be a key";
    EXPECT_NE(error.find("Entr"), std::string::npos);
    EXPECT_EQ(codes, std::vector<std::uint16_t>{7});
}

}  // namespace
}  // namespace varnel::shell
