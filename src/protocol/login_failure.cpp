// The peer's first bytes, read as a console server's greeting or named as what they are.
#include "protocol/login_failure.h"

#include <cstdint>
#include <mutex>
#include <span>

#include "protocol/message_framer.h"
#include "protocol/session.h"
#include "protocol/wire.h"

namespace varnel::protocol {
namespace {

std::string quoted_bytes(const std::string& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out + "\"";
}

// True when the bytes begin with the greeting a console server (or a relay) sends first.
bool greets_as_console(const std::string& bytes) {
    MessageFramer framer;
    bool greeted = false;
    bool first = true;
    framer.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), [&](Message message) {
        if (first) greeted = message.type == AUTH_CHALLENGE || message.type == PROXY_READY;
        first = false;
    });
    return greeted;
}

}  // namespace

std::optional<std::string> not_a_console_server(const std::string& address, const std::string& first_bytes) {
    if (first_bytes.empty()) return address + " is not a console server (it did not answer)";
    if (!greets_as_console(first_bytes)) {
        return address + " is not a console server (it sent " + quoted_bytes(first_bytes) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> current_peer_not_a_console_server(const std::string& address) {
    std::string first;
    if (Session* session = current_session()) {
        std::lock_guard lock(session->first_bytes_lock);
        first = session->first_bytes;
    }
    return not_a_console_server(address, first);
}

}  // namespace varnel::protocol
