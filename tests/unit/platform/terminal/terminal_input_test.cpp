// The terminal input reader over a pipe: keys come out the same however the bytes were split
// between reads, a long paste included.
#include "platform/terminal/terminal_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/terminal/key_decoder_limits.h"

namespace varnel::test {
namespace {

using platform::KeyEvent;

constexpr auto BOUND = std::chrono::seconds(10);

// The keys as a text: a run of one character as "p*4094", other keys by name.
std::string describe(const std::vector<KeyEvent>& keys) {
    std::string text;
    for (std::size_t i = 0; i < keys.size();) {
        const KeyEvent& key = keys[i];
        std::string name;
        if (key.virtual_key == platform::VK_UP) name = "Up";
        else if (key.virtual_key == platform::VK_DOWN) name = "Down";
        else if (key.control_state == 0 && key.ascii_char >= 'a' && key.ascii_char <= 'z') name = std::string(1, char(key.ascii_char));
        else name = "key(" + std::to_string(key.virtual_key) + "," + std::to_string(key.ascii_char) + "," +
                    std::to_string(key.control_state) + ")";
        std::size_t run = 1;
        while (i + run < keys.size() && keys[i + run] == key) ++run;
        text += (text.empty() ? "" : " ") + name + (run > 1 ? "*" + std::to_string(run) : "");
        i += run;
    }
    return text;
}

// Writes all of `bytes` into a pipe, then runs a reader over it until the end of its input.
std::vector<KeyEvent> read_keys_from_pipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Everything is in the pipe before the reader starts, so no wait between its reads can
    // pass for the end of a sequence.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<KeyEvent> keys;
    bool ended = false;
    platform::TerminalInputSinks sinks;
    sinks.deliver = [&](const platform::InputRecord& record) {
        std::lock_guard lock(mutex);
        keys.push_back(record.key);
    };
    sinks.resized = [] {};
    sinks.code_page = [] { return 437u; };
    sinks.input_ended = [&] {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    };
    platform::TerminalInputReader reader({.input_fd = fds[0], .resize_fd = -1}, sinks);
    reader.start();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, BOUND, [&] { return ended; }));
    }
    reader.stop();
    close(fds[0]);
    return keys;
}

// A paste longer than the decoder's limit, with a cursor key cut at the end of each read (reads
// take at most 4096 bytes): the second cut comes after far more pending bytes than any sequence
// may hold, and still its tail must not be typed as characters.
TEST(TerminalInputReader, ASequenceCutAtAReadsEndAfterALongPasteIsStillOneKey) {
    constexpr std::size_t READ = 4096;
    static_assert(READ - 3 > platform::KEY_DECODER_MAX_PENDING);
    const std::string first_read = std::string(READ - 2, 'p') + "\x1b[";
    const std::string second_read = "A" + std::string(READ - 3, 'q') + "\x1b[";
    const std::string third_read = "B";

    const auto keys = read_keys_from_pipe(first_read + second_read + third_read);

    EXPECT_EQ(describe(keys), "p*4094 Up q*4093 Down");
}

}  // namespace
}  // namespace varnel::test
