// Reading and extending the known-servers file.
#include "protocol/known_servers.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/user_files.h"

namespace varnel::protocol {

namespace {

constexpr std::size_t MAX_LINE = 1024;  // characters; a longer line is not one we wrote
constexpr std::string_view FINGERPRINT_PREFIX = "SHA256:";
constexpr std::size_t FINGERPRINT_DIGITS = 43;  // 32 bytes in unpadded base64

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool valid_fingerprint(std::string_view text) {
    if (!text.starts_with(FINGERPRINT_PREFIX)) return false;
    const std::string_view digits = text.substr(FINGERPRINT_PREFIX.size());
    return digits.size() == FINGERPRINT_DIGITS && std::ranges::all_of(digits, is_base64_digit);
}

// "host:port" with a port of 1 to 65535 and a host of printable characters.
bool valid_endpoint(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string_view port = text.substr(colon + 1);
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    const long number = std::stol(std::string(port));
    if (number < 1 || number > 65535) return false;
    return std::ranges::all_of(text.substr(0, colon), [](char c) { return c > ' ' && c < 0x7F; });
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

}  // namespace

std::string known_servers_path() {
    const std::string folder = platform::user_config_folder();
    return folder.empty() ? std::string{} : platform::join_path(folder, "known_servers");
}

KnownServers parse_known_servers(std::string_view text, std::string path) {
    KnownServers known;
    known.path = std::move(path);
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto problem = [&](const char* why) {
            known.problems.push_back("line " + std::to_string(number) + ": " + why);
        };
        if (line.size() > MAX_LINE) {
            problem("too long");
            continue;
        }
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty() || words.front().starts_with('#')) continue;
        if (words.size() != 2) {
            problem("expected HOST:PORT and a fingerprint");
        } else if (!valid_endpoint(words[0])) {
            problem("not a HOST:PORT");
        } else if (!valid_fingerprint(words[1])) {
            problem("not a SHA256 fingerprint");
        } else {
            known.servers.push_back({lower_ascii(words[0]), std::string(words[1]), number});
        }
    }
    return known;
}

KnownServers load_known_servers(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return KnownServers{path, {}, {}};
    std::ostringstream text;
    text << file.rdbuf();
    return parse_known_servers(text.str(), path);
}

std::string known_server_endpoint(std::string_view host, std::uint16_t port) {
    std::string endpoint = lower_ascii(host);
    if (endpoint.find(':') != std::string::npos && !endpoint.starts_with('[')) endpoint = "[" + endpoint + "]";
    return endpoint + ":" + std::to_string(port);
}

KeyCheck check_server_key(const KnownServers& known, std::string_view endpoint, std::string_view fingerprint) {
    const std::string wanted = lower_ascii(endpoint);
    KeyCheck check;
    for (const KnownServer& server : known.servers) {
        if (server.endpoint != wanted) continue;
        // Any matching line trusts the key: an administrator may list the old and the new key
        // while a server changes over.
        if (server.fingerprint == fingerprint) return {KeyVerdict::trusted, server.line};
        if (check.verdict == KeyVerdict::unknown) check = {KeyVerdict::changed, server.line};
    }
    return check;
}

bool is_known_server(const KnownServers& known, std::string_view endpoint) {
    const std::string wanted = lower_ascii(endpoint);
    return std::ranges::any_of(known.servers, [&](const KnownServer& server) { return server.endpoint == wanted; });
}

bool remember_server_key(const std::string& path, std::string_view endpoint, std::string_view fingerprint,
                         std::string& error) {
    if (path.empty()) {
        error = "no folder for the known servers (set HOME)";
        return false;
    }
    if (!valid_endpoint(endpoint) || !valid_fingerprint(fingerprint)) {
        error = "not a server key that can be remembered";
        return false;
    }
    return platform::append_private_line(path, lower_ascii(endpoint) + " " + std::string(fingerprint), error);
}

}  // namespace varnel::protocol
