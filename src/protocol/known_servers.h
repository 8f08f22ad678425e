// The servers whose TLS keys the user trusts: one line each, "HOST:PORT SHA256:...", in a file
// the user may edit by hand. A remembered server is never reached without TLS again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::protocol {

struct KnownServer {
    std::string endpoint;     // "host:port", the host in lower case, an IPv6 address in brackets
    std::string fingerprint;  // "SHA256:" and the base64 digest of the key
    int line = 0;             // from 1
};

struct KnownServers {
    std::string path;
    std::vector<KnownServer> servers;
    // Lines that could not be read, "line N: why"; they are skipped, never trusted.
    std::vector<std::string> problems;
};

// The file's name in the user's folder; empty when there is no folder.
std::string known_servers_path();

// Reads the text of a known-servers file. Blank lines and lines starting with # are comments.
KnownServers parse_known_servers(std::string_view text, std::string path = {});
// Reads the file; a missing file is an empty list.
KnownServers load_known_servers(const std::string& path);

// The endpoint text that keys a server: "host:port".
std::string known_server_endpoint(std::string_view host, std::uint16_t port);

enum class KeyVerdict { unknown, trusted, changed };
struct KeyCheck {
    KeyVerdict verdict = KeyVerdict::unknown;
    int line = 0;  // of the remembered key, when there is one
};
KeyCheck check_server_key(const KnownServers& known, std::string_view endpoint, std::string_view fingerprint);
// True when a key is remembered for the endpoint, whatever it is.
bool is_known_server(const KnownServers& known, std::string_view endpoint);

// Appends the endpoint and its key to the file. False with the reason in words.
bool remember_server_key(const std::string& path, std::string_view endpoint, std::string_view fingerprint,
                         std::string& error);

}  // namespace varnel::protocol
