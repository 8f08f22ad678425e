// The keyboard side of the terminal console: a thread that reads raw bytes and decodes them.
#pragma once

#include <functional>

#include "platform/event.h"
#include "platform/key_event.h"
#include "platform/thread.h"

namespace varnel::platform {

struct TerminalInputSources {
    int input_fd = 0;
    int resize_fd = -1;  // readable after a SIGWINCH; -1 for none
};

struct TerminalInputSinks {
    // Called on the reader thread for every decoded record, and for each resize.
    std::function<void(const InputRecord&)> deliver;
    // Called on the reader thread before a resize is delivered, so the next refresh follows it.
    std::function<void()> resized;
    // The code page the decoder gives characters in; read once per decode.
    std::function<unsigned()> code_page;
    // Called once on the reader thread when the input ends, after its last keys; may be empty.
    std::function<void()> input_ended;
};

// Reads while started. At end of input it stops reading and only waits for resizes and stop,
// so a closed input never turns into a busy loop.
class TerminalInputReader {
public:
    TerminalInputReader(TerminalInputSources sources, TerminalInputSinks sinks);
    ~TerminalInputReader();
    TerminalInputReader(const TerminalInputReader&) = delete;
    TerminalInputReader& operator=(const TerminalInputReader&) = delete;

    void start();
    // Wakes the thread and joins it. Safe to call more than once.
    void stop();

private:
    void run();

    TerminalInputSources sources_;
    TerminalInputSinks sinks_;
    Event stop_requested_;
    Thread thread_;
};

}  // namespace varnel::platform
