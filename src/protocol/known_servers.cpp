// Reading and extending the known-servers file.
#include "protocol/known_servers.h"

#include <algorithm>
#include <optional>

#include "platform/ip_address.h"
#include "platform/trusted_file.h"
#include "platform/user_files.h"

namespace varnel::protocol {

namespace {

// Parses known-servers lines into records and judges a server's key, or its lack of one, against
// them. Loading reads the file and hands its text to the parser; the two kinds of check then work
// only on the KnownServers they are given. The remember functions append a line to the file and
// leave a loaded KnownServers as it was, so a new entry counts only after the next load. Names are
// lowered and addresses reformatted on both the reading and the asking side, which lets the checks
// compare plain strings.
constexpr std::size_t MAX_LINE = 1024;  // characters; a longer line is not one we wrote
constexpr std::string_view FINGERPRINT_PREFIX = "SHA256:";
constexpr std::size_t FINGERPRINT_DIGITS = 43;  // 32 bytes in unpadded base64
constexpr std::string_view PLAIN_WORD = "plain";

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// 32 bytes are 256 bits, and at 6 bits a digit that takes 43 digits. A padded fingerprint fails
// twice over, by its length and by its '='.
bool valid_fingerprint(std::string_view text) {
    if (!text.starts_with(FINGERPRINT_PREFIX)) return false;
    const std::string_view digits = text.substr(FINGERPRINT_PREFIX.size());
    return digits.size() == FINGERPRINT_DIGITS && std::ranges::all_of(digits, is_base64_digit);
}

// The port of "host:port", 1 to 65535, with a host of printable characters; none when the text
// is not one.
std::optional<std::uint16_t> endpoint_port(std::string_view text) {
    // The last colon is the one that counts, so "[::1]:2034" gives the host "[::1]" and the port
    // "2034".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    const std::string_view port = text.substr(colon + 1);
    // These checks also keep std::stol from throwing: at most five characters cannot overflow a
    // long, and digits alone always convert. "99999" passes here and falls at the range check.
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const long number = std::stol(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    // A space would split the word and a '#' would start a comment when the line is read back.
    // Bytes above 0x7F fail whether char is signed or not.
    if (!std::ranges::all_of(text.substr(0, colon), [](char c) { return c > ' ' && c < 0x7F && c != '#'; })) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(number);
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The words are views into the line, so they last only as long as the text behind it. Counting
// '\r' as a separator lets files with CRLF line ends parse.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        // npos is the largest size_t, so the minimum turns "no separator left" into the end of the
        // line.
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

// A bad line is noted in problems and skipped, and the lines after it still count.
KnownServers parse_known_servers(std::string_view text, std::string path) {
    KnownServers known;
    known.path = std::move(path);
    int number = 0;
    while (!text.empty()) {
        // Counted before any line is skipped, so blank and comment lines keep the numbers in step
        // with a text editor.
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Clamped because a last line without '\n' has nothing after it to skip: for "ab", end is
        // 2 and 2 is removed, not 3.
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto problem = [&](const char* why) {
            const std::string where = known.path.empty() ? std::string("line ") : known.path + " line ";
            known.problems.push_back(where + std::to_string(number) + ": " + why);
        };
        if (line.size() > MAX_LINE) {
            problem("too long");
            continue;
        }
        // No host, key or address holds a '#': whatever follows one is a comment.
        line = line.substr(0, std::min(line.find('#'), line.size()));
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty()) continue;
        if (words.size() < 2 || words.size() > 3) {
            problem("expected HOST:PORT, a fingerprint or \"plain\", and an address");
            continue;
        }
        const std::optional<std::uint16_t> port = endpoint_port(words[0]);
        if (!port) {
            problem("not a HOST:PORT");
            continue;
        }
        const bool plain = words[1] == PLAIN_WORD;
        if (!plain && !valid_fingerprint(words[1])) {
            problem("not a SHA256 fingerprint nor \"plain\"");
            continue;
        }
        std::string address;
        if (words.size() == 3) {
            address = known_server_address(words[2]);
            if (address.empty()) {
                problem("not a numeric address");
                continue;
            }
        }
        // A plain entry is stored with an empty fingerprint. The fingerprint keeps its case, since
        // base64 tells 'A' from 'a'.
        known.servers.push_back(
            {lower_ascii(words[0]), plain ? std::string{} : std::string(words[1]), std::move(address), *port, number});
    }
    return known;
}

KnownServers load_known_servers(const std::string& path) {
    if (path.empty()) return {};
    std::string text;
    std::string error;
    switch (platform::read_trusted_file(path, KNOWN_SERVERS_MAX_BYTES, text, error)) {
    case platform::TrustedFileRead::read: break;
    // A missing file is an empty list without a refusal, so servers come out as unknown. A refused
    // file sets refusal instead, and both checks then stop at file_refused.
    case platform::TrustedFileRead::missing: return KnownServers{path, {}, {}, {}};
    case platform::TrustedFileRead::refused:
        return KnownServers{path, {}, {}, "Known servers " + error};
    }
    return parse_known_servers(text, path);
}

// A bare IPv6 host gets brackets to keep its colons apart from the port's: "::1" and 2034 give
// "[::1]:2034".
std::string known_server_endpoint(std::string_view host, std::uint16_t port) {
    std::string endpoint = lower_ascii(host);
    if (endpoint.find(':') != std::string::npos && !endpoint.starts_with('[')) endpoint = "[" + endpoint + "]";
    return endpoint + ":" + std::to_string(port);
}

std::string known_server_address(std::string_view address) {
    platform::IpAddress parsed;
    if (!platform::parse_ip_address(address, parsed)) return {};
    return platform::format_ip_address(parsed.unmapped());
}

KeyCheck check_server_key(const KnownServers& known, const ServerPlace& place, std::string_view fingerprint) {
    if (!known.refusal.empty()) return {KeyVerdict::file_refused};
    const std::string name = lower_ascii(place.endpoint);
    const std::string address = known_server_address(place.address);
    // Recorded ports start at 1, so the 0 of an unreadable endpoint matches no record by address.
    const std::uint16_t port = endpoint_port(name).value_or(0);
    KeyCheck by_name;
    bool exact = false;
    for (const KnownServer& server : known.servers) {
        if (server.plain() || server.endpoint != name) continue;
        // Any matching line trusts the key: an administrator may list the old and the new key
        // while a server changes over.
        if (server.fingerprint == fingerprint) {
            if (by_name.verdict != KeyVerdict::trusted) by_name = {KeyVerdict::trusted, server.line};
            // Notes whether some matching line also holds this very address; without an address to
            // compare, the name is enough.
            exact = exact || address.empty() || server.address == address;
        } else if (by_name.verdict == KeyVerdict::unknown) {
            by_name = {KeyVerdict::changed, server.line};
        }
    }
    if (by_name.verdict == KeyVerdict::trusted) by_name.record_missing = !exact;
    // A changed key under the name is final: a match by address must not excuse it.
    if (by_name.verdict != KeyVerdict::unknown || address.empty()) return by_name;
    // A name not on record: the key is judged by what is on record for the address.
    KeyCheck by_address;
    for (const KnownServer& server : known.servers) {
        // The port has to agree too, since one address can host several servers with different
        // keys.
        if (server.plain() || server.address != address || server.port != port) continue;
        if (server.fingerprint == fingerprint) {
            return {KeyVerdict::trusted, server.line, server.endpoint, true};
        }
        if (by_address.verdict == KeyVerdict::unknown) by_address = {KeyVerdict::changed, server.line, server.endpoint};
    }
    return by_address;
}

// Without an address only the name is looked up, and record_missing stays false.
KeyCheck check_server_key(const KnownServers& known, std::string_view endpoint, std::string_view fingerprint) {
    return check_server_key(known, ServerPlace{std::string(endpoint), {}}, fingerprint);
}

PlainCheck check_plain_server(const KnownServers& known, const ServerPlace& place) {
    if (!known.refusal.empty()) return {PlainVerdict::file_refused};
    const std::string name = lower_ascii(place.endpoint);
    const std::string address = known_server_address(place.address);
    const std::uint16_t port = endpoint_port(name).value_or(0);
    // A key on record outweighs any plain line: the server was private once.
    for (const KnownServer& server : known.servers) {
        if (!server.plain() && server.endpoint == name) return {PlainVerdict::key_on_record, server.line};
    }
    if (!address.empty()) {
        for (const KnownServer& server : known.servers) {
            if (!server.plain() && server.address == address && server.port == port) {
                return {PlainVerdict::key_on_record, server.line, server.endpoint};
            }
        }
    }
    PlainCheck check;
    for (const KnownServer& server : known.servers) {
        if (!server.plain() || server.endpoint != name) continue;
        // A line without an address was written by hand for the name wherever it leads.
        if (server.address.empty() || server.address == address) return {PlainVerdict::plain, server.line};
        // Lines with an empty address have returned by now, so an empty recorded_address means
        // none is noted yet and the first differing one is kept.
        if (check.recorded_address.empty()) {
            check.line = server.line;
            check.recorded_address = server.address;
        }
    }
    return check;
}

bool is_known_server(const KnownServers& known, std::string_view endpoint) {
    const std::string wanted = lower_ascii(endpoint);
    return std::ranges::any_of(known.servers,
                               [&](const KnownServer& server) { return !server.plain() && server.endpoint == wanted; });
}

namespace {

bool remember_line(const std::string& path, const ServerPlace& place, std::string_view second_word,
                   std::string& error) {
    if (path.empty()) {
        error = "no folder for the known servers (set HOME)";
        return false;
    }
    const std::string address = known_server_address(place.address);
    // An absent address is fine, but one given and not numeric is refused rather than dropped,
    // which would record the name for wherever it leads.
    if (!endpoint_port(place.endpoint) || (!place.address.empty() && address.empty())) {
        error = "not a server that can be remembered";
        return false;
    }
    std::string line = lower_ascii(place.endpoint) + " " + std::string(second_word);
    if (!address.empty()) line += " " + address;
    if (platform::append_trusted_line(path, line, KNOWN_SERVERS_MAX_BYTES, error)) return true;
    error = "known servers " + error;
    return false;
}

}  // namespace

bool remember_server_key(const std::string& path, const ServerPlace& place, std::string_view fingerprint,
                         std::string& error) {
    // Checked here because remember_line writes its second word as it stands.
    if (!valid_fingerprint(fingerprint)) {
        error = "not a server key that can be remembered";
        return false;
    }
    return remember_line(path, place, fingerprint, error);
}

bool remember_server_key(const std::string& path, std::string_view endpoint, std::string_view fingerprint,
                         std::string& error) {
    return remember_server_key(path, ServerPlace{std::string(endpoint), {}}, fingerprint, error);
}

bool remember_plain_server(const std::string& path, const ServerPlace& place, std::string& error) {
    return remember_line(path, place, PLAIN_WORD, error);
}

}  // namespace varnel::protocol
