// Plain lines in the known-servers file: "HOST:PORT plain ADDRESS".
#include "protocol/plain_servers.h"

#include <fstream>
#include <sstream>

#include "platform/user_files.h"

namespace varnel::protocol {
namespace {

// Looks up and appends three-word lines (endpoint, PLAIN_WORD, address) in a text file that each
// lookup reads from the start, so no state is kept between calls. Both directions lower ASCII
// case, and the writer takes only words that the lookup's splitting at white space gives back
// whole.
constexpr std::string_view PLAIN_WORD = "plain";

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// A host, a port and an address are single printable words: anything else cannot be written as
// a line the reader takes back the same way.
bool one_printable_word(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, the second catches them.
        if (c <= ' ' || c >= 0x7F || c == '#') return false;
    }
    return true;
}

}  // namespace

bool is_remembered_plain(const std::string& known_servers_file, std::string_view endpoint, std::string_view address) {
    if (known_servers_file.empty()) return false;
    // A file that cannot be opened ends the loop at its first getline, so the answer is false.
    std::ifstream file(known_servers_file, std::ios::binary);
    const std::string wanted_endpoint = lower_ascii(endpoint);
    const std::string wanted_address = lower_ascii(address);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string host_port, kind, at, more;
        // A fourth word is accepted only when it starts with '#': "host:23 plain addr # home"
        // counts, "host:23 plain addr home" is skipped.
        if (!(words >> host_port >> kind >> at) || (words >> more && !more.starts_with('#'))) continue;
        if (kind == PLAIN_WORD && lower_ascii(host_port) == wanted_endpoint && lower_ascii(at) == wanted_address) {
            return true;
        }
    }
    return false;
}

bool remember_plain_server(const std::string& known_servers_file, std::string_view endpoint, std::string_view address,
                           std::string& error) {
    if (known_servers_file.empty()) {
        error = "no folder for the known servers (set HOME)";
        return false;
    }
    if (!one_printable_word(endpoint) || !one_printable_word(address)) {
        error = "not a server that can be remembered";
        return false;
    }
    return platform::append_private_line(
        known_servers_file, lower_ascii(endpoint) + " " + std::string(PLAIN_WORD) + " " + lower_ascii(address), error);
}

}  // namespace varnel::protocol
