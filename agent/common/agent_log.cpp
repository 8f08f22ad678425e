// Operator log lines on standard error.
#include "agent/common/agent_log.h"

#include <unistd.h>

#include <mutex>

#include "platform/socket.h"

namespace varnel::agent {

namespace {
// Puts together each log line in a local string and hands it to standard error in one write. The
// program name in front is shared by all threads, so name_lock guards both setting and copying it;
// it is released before the write, so a slow standard error does not hold up the others.
std::mutex name_lock;
std::string program_name = "varnel-agent";
}  // namespace

void set_log_program_name(std::string_view name) {
    std::lock_guard lock(name_lock);
    program_name = name;
}

void log_line(std::string_view text) {
    std::string line;
    {
        std::lock_guard lock(name_lock);
        line = program_name;
    }
    line += ": ";
    line += text;
    line += '\n';
    // A failed log write must not stop the agent; there is nowhere else to report it.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string printable_text(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string safe;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and index HEX out of range.
        // As unsigned, 0xE9 splits into 14 and 9 and gives \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            safe += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            safe += c;
        } else {
            safe += "\\x";
            safe += HEX[byte >> 4];
            safe += HEX[byte & 0xF];
        }
    }
    return safe;
}

std::string endpoint_text(const platform::IpAddress& address, std::uint16_t port) {
    return platform::format_ip_endpoint(address.unmapped(), port);
}

}  // namespace varnel::agent
