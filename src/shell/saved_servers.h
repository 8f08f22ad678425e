// Saved servers: named connections in the user's config file, written as Host blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::shell {

// One Host block. Everything but the name and the host may be left out.
struct SavedServer {
    std::string name;           // as written after Host; looked up without case
    std::string host;           // HostName; the name itself when left out
    std::uint16_t port = 0;     // Port; 0: the default
    std::string relay;          // Relay "host[:port]"; empty: none
    std::optional<bool> reconnect;
    std::optional<bool> sync;
    std::string record_folder;  // RecordFolder: each session recorded to a new file there
    std::vector<std::string> password_command;  // PasswordCommand, split into words
    // AllowPlain yes: a server that offers no TLS is used in the clear without asking, script
    // mode included.
    std::optional<bool> allow_plain;
    std::string screen;         // Screen: the screen a session starts on, by its name; empty: the active one
    bool require_tls = false;   // TLS require: never a session in the clear; wins over AllowPlain
    int line = 0;               // of the Host line, from 1

    // "host:port" or the host alone, for the connection.
    std::string server_text() const;
};

struct SavedServers {
    std::string path;
    std::vector<SavedServer> servers;
};

// Reads the text of a config file. Keywords are matched without case; blank lines and lines
// starting with # are comments. False with "FILE line N: reason" for the first line that cannot
// be read; nothing is half-taken then.
bool parse_saved_servers(std::string_view text, const std::string& path, SavedServers& result,
                         std::string& error);

// The config file's path in the user's folder; empty when there is no folder.
std::string saved_servers_path();

// Reads the file. A missing file is an empty list; a file that others may change is refused,
// as is one that cannot be read or parsed, with the reason in words.
bool load_saved_servers(const std::string& path, SavedServers& result, std::string& error);

// The server of that name, or null.
const SavedServer* find_saved_server(const SavedServers& saved, std::string_view name);

// The saved servers a list of servers shows, in the file's order: every Host block but those
// whose name is a pattern ("*", "*.corp", "db?"), which name no server of their own.
std::vector<const SavedServer*> listed_saved_servers(const SavedServers& saved);

}  // namespace varnel::shell
