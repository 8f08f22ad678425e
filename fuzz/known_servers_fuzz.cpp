// Fuzzes the known-servers reader: a server it keeps is made of words of the text, a key it
// keeps is trusted for its server, and a plain entry is one the text spells out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "protocol/known_servers.h"

using namespace varnel::protocol;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 64 * 1024;

std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MAX_INPUT_BYTES) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const KnownServers known = parse_known_servers(text, "fuzz");
    const std::string lowered = lower(text);
    int last_line = 0;
    for (const KnownServer& server : known.servers) {
        require(server.line > last_line);
        last_line = server.line;
        require(lowered.find(server.endpoint) != std::string::npos);
        if (server.plain()) {
            require(lowered.find("plain") != std::string::npos);
            continue;
        }
        require(text.find(server.fingerprint) != std::string_view::npos);
        require(server.fingerprint.size() == 50);
        require(check_server_key(known, server.endpoint, server.fingerprint).verdict == KeyVerdict::trusted);
    }
    return 0;
}
