// The servers the user decided about, in a file the user may edit by hand, one line each:
//
//   HOST:PORT SHA256:... [ADDRESS]   the server's TLS key is trusted
//   HOST:PORT plain [ADDRESS]        the user chose to use the server in the clear
//
// HOST is the name as typed (lower case, an IPv6 address in brackets); ADDRESS is the numeric
// address it resolved to, written by this client and optional by hand (lines without one, as
// older clients wrote them, go by the name alone). A `#` starts a comment anywhere on a line.
// Older clients read only two words to a line, so they skip the longer lines and the plain ones
// with a complaint and never take them for keys.
//
// A remembered key keeps the server from being reached without TLS again, under its name and,
// for other names, at its address (as ssh's CheckHostIP does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::protocol {

struct KnownServer {
    std::string endpoint;     // "host:port", the host in lower case, an IPv6 address in brackets
    std::string fingerprint;  // "SHA256:" and the base64 digest of the key; empty for a plain entry
    std::string address;      // canonical numeric address; empty when the line names none
    std::uint16_t port = 0;   // the endpoint's
    int line = 0;             // from 1

    bool plain() const { return fingerprint.empty(); }
};

struct KnownServers {
    std::string path;
    std::vector<KnownServer> servers;
    // Lines that could not be read, "FILE line N: why". They are skipped, never trusted, and
    // kept in the file when it is written.
    std::vector<std::string> problems;
    // Why the file as a whole cannot be trusted (others may change it, a symlink, too big,
    // unreadable), in words ending with the path; empty when it can. Nothing in it is then
    // trusted, and nothing is remembered in it.
    std::string refusal;
};

// The file's name in the user's folder; empty when there is no folder.
std::string known_servers_path();

// The largest file read: a longer one is not the user's own list.
inline constexpr std::size_t KNOWN_SERVERS_MAX_BYTES = 1024 * 1024;

// Reads the text of a known-servers file. Blank lines and comments are skipped.
KnownServers parse_known_servers(std::string_view text, std::string path = {});
// Reads the file; a missing file is an empty list. A file that others could change, a symlink,
// or one over KNOWN_SERVERS_MAX_BYTES is refused (see `refusal`).
KnownServers load_known_servers(const std::string& path);

// The endpoint text that keys a server: "host:port".
std::string known_server_endpoint(std::string_view host, std::uint16_t port);
// The canonical text of a numeric address ("127.0.0.1", "::1"), or empty when it is none.
std::string known_server_address(std::string_view address);

// Where a server was reached: its endpoint as typed and the address that name resolved to
// (empty when not known, for example behind a relay that resolves it).
struct ServerPlace {
    std::string endpoint;
    std::string address;
};

enum class KeyVerdict {
    unknown,       // nothing on record for the name, nor a key for the address: ask
    trusted,       // the key is on record for the name, or (a new name) for the address
    changed,       // another key is on record for the name, or for the address under another name
    file_refused,  // the file cannot be trusted: see KnownServers::refusal
};
struct KeyCheck {
    KeyVerdict verdict = KeyVerdict::unknown;
    int line = 0;            // of the line the verdict rests on, when there is one
    std::string other_name;  // that line's endpoint, when the verdict came from the address
    // Trusted, but the line for this name and address is missing: remembering the key again
    // records the new name or address.
    bool record_missing = false;
};
KeyCheck check_server_key(const KnownServers& known, const ServerPlace& place, std::string_view fingerprint);
// By the name alone.
KeyCheck check_server_key(const KnownServers& known, std::string_view endpoint, std::string_view fingerprint);

enum class PlainVerdict {
    unknown,        // the clear is not on record for this name and address: ask
    plain,          // the user chose the clear for this name, port and address: go on
    key_on_record,  // a key is on record for the name, or for the address under another name
    file_refused,   // the file cannot be trusted: see KnownServers::refusal
};
struct PlainCheck {
    PlainVerdict verdict = PlainVerdict::unknown;
    int line = 0;            // of the line the verdict rests on
    std::string other_name;  // that line's endpoint, when the verdict came from the address
    // Unknown, but the name is on record as plain at another address (line `line`): the
    // question should say that the server moved.
    std::string recorded_address;
};
// How a server that offers no TLS stands: plain lines count only for their own name and port,
// and at their own address when they name one; key lines for the name, or for the address.
PlainCheck check_plain_server(const KnownServers& known, const ServerPlace& place);

// True when a key is on record for the endpoint, whatever it is (plain lines aside).
bool is_known_server(const KnownServers& known, std::string_view endpoint);

// Adds a line for the server and its key. False with the reason in words: the file refused,
// locked or unwritable; nothing is then remembered.
bool remember_server_key(const std::string& path, const ServerPlace& place, std::string_view fingerprint,
                         std::string& error);
bool remember_server_key(const std::string& path, std::string_view endpoint, std::string_view fingerprint,
                         std::string& error);
// Adds a plain line: the user chose the clear for this name, port and address.
bool remember_plain_server(const std::string& path, const ServerPlace& place, std::string& error);

}  // namespace varnel::protocol
