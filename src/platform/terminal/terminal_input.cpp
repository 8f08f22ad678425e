// The reader thread: poll, read, decode, and the lone-Escape timer.
#include "platform/terminal/terminal_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/check.h"
#include "platform/deadline.h"
#include "platform/secret.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_decoder_limits.h"

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Any size works: the decoder gives the same keys however the bytes are split between reads.
constexpr std::size_t READ_CHUNK = 4096;

enum PollSlot { STOP_SLOT, RESIZE_SLOT, INPUT_SLOT, SLOT_COUNT };

void drain(int fd) {
    char discard[64];
    while (read(fd, discard, sizeof discard) > 0) {
    }
}

// Milliseconds until the lone-Escape delay runs out.
int escape_wait_ms(Clock::time_point last_byte) {
    return milliseconds_until(last_byte + std::chrono::milliseconds(LONE_ESCAPE_DELAY_MS));
}

}  // namespace

TerminalInputReader::TerminalInputReader(TerminalInputSources sources, TerminalInputSinks sinks)
    : sources_(sources), sinks_(std::move(sinks)) {}

TerminalInputReader::~TerminalInputReader() { stop(); }

void TerminalInputReader::start() {
    if (thread_.started()) return;
    stop_requested_.reset();
    thread_ = Thread::start([this] { run(); });
}

void TerminalInputReader::stop() {
    if (!thread_.started()) return;
    stop_requested_.set();
    thread_.join();
    thread_ = Thread();
}

void TerminalInputReader::run() {
    // The bytes read and the unfinished sequence before them, in one buffer that never moves.
    // Passwords are typed through it, so decoded bytes are wiped at once instead of lasting
    // until later keys overwrite them.
    std::array<std::uint8_t, KEY_DECODER_MAX_PENDING + READ_CHUNK> buffer{};
    std::size_t pending = 0;
    Clock::time_point last_byte{};
    bool input_open = true;

    auto decode = [&](bool input_idle) {
        KeyDecodeResult result = decode_keys(std::span(buffer.data(), pending), input_idle, sinks_.code_page());
        for (const KeyEvent& event : result.events) sinks_.deliver(key_record(event));
        std::size_t consumed = input_idle ? pending : std::min(result.consumed, pending);
        std::memmove(buffer.data(), buffer.data() + consumed, pending - consumed);
        wipe_secret(buffer.data() + (pending - consumed), consumed);
        pending -= consumed;
        // The decoder's own limit is the only one: what it leaves is the start of one sequence.
        VARNEL_CHECK(pending <= KEY_DECODER_MAX_PENDING && "the key decoder kept too much");
    };

    for (;;) {
        pollfd fds[SLOT_COUNT] = {
            {static_cast<int>(stop_requested_.native_wait_handle()), POLLIN, 0},
            {sources_.resize_fd, POLLIN, 0},
            {input_open ? sources_.input_fd : -1, POLLIN, 0},
        };
        int timeout_ms = pending == 0 ? -1 : escape_wait_ms(last_byte);
        int ready = poll(fds, SLOT_COUNT, timeout_ms);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && fds[STOP_SLOT].revents) return;

        if (ready > 0 && fds[RESIZE_SLOT].revents) {
            drain(sources_.resize_fd);
            sinks_.resized();
            sinks_.deliver({InputKind::window_resized, {}});
        }
        if (ready > 0 && fds[INPUT_SLOT].revents) {
            ssize_t count = read(sources_.input_fd, buffer.data() + pending, READ_CHUNK);
            if (count > 0) {
                pending += static_cast<std::size_t>(count);
                last_byte = Clock::now();
                decode(false);
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_open = false;  // end of input, or a terminal that went away
                if (pending != 0) decode(true);
                if (sinks_.input_ended) sinks_.input_ended();
            }
        }
        // Only a wait that ran out makes the input idle: bytes already waiting to be read did
        // follow in time, however long decoding the ones before them took.
        if (ready == 0 && pending != 0) decode(true);
    }
}

}  // namespace varnel::platform
