// The secret text: one buffer that never moves, wiped wherever the text lets a byte go.
#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace varnel::platform {
namespace {

// Keeps the raw pointer behind a SecretText and looks through it while the text is shortened,
// cleared, moved and filled up. The pointer can show bytes that view() no longer covers, and it is
// valid only while the buffer stays in place.
bool all_zero(const char* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](char byte) { return byte == 0; });
}

TEST(SecretText, EveryByteLetGoIsWiped) {
    SecretText text(8);
    for (char byte : std::string_view("hunter2")) EXPECT_TRUE(text.push_back(byte));
    const char* buffer = text.view().data();

    text.pop_back();
    EXPECT_EQ(text.view(), "hunter");
    // "hunter2" put its '2' at index 6, now outside the view, so only the raw pointer can show
    // that it was wiped.
    EXPECT_EQ(buffer[6], 0);

    text.clear();
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(all_zero(buffer, 8));
}

TEST(SecretText, AMoveHandsOverTheBufferAndLeavesNoCopy) {
    SecretText first(std::string_view("secret"));
    const char* buffer = first.view().data();

    SecretText second(std::move(first));
    EXPECT_EQ(second.view(), "secret");
    EXPECT_EQ(second.view().data(), buffer);  // the same bytes, not a copy of them
    EXPECT_TRUE(first.empty());

    SecretText third(std::string_view("other"));
    // third already owns a buffer of its own; the assignment must take over the other one, not
    // copy into it.
    third = std::move(second);
    EXPECT_EQ(third.view(), "secret");
    EXPECT_EQ(third.view().data(), buffer);
    EXPECT_TRUE(second.empty());
}

TEST(SecretText, AFullTextRefusesMoreAndNeverGrows) {
    SecretText text(2);
    EXPECT_TRUE(text.push_back('a'));
    EXPECT_TRUE(text.push_back('b'));
    const char* buffer = text.view().data();
    EXPECT_TRUE(text.full());
    EXPECT_FALSE(text.push_back('c'));
    EXPECT_EQ(text.view(), "ab");
    EXPECT_EQ(text.view().data(), buffer);
}

}  // namespace
}  // namespace varnel::platform
