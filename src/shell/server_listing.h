// --list: the servers SLP finds and the saved ones, in one table or as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/saved_servers.h"

namespace varnel::shell {

struct ListedServer {
    std::string name;
    std::string address;  // "host[:port]" as varnel takes it
    bool found = false;   // SLP announced it
    bool saved = false;   // a Host block names it
    std::optional<bool> tls;  // none: not known
    std::string url;          // the SLP announcement, when found
};

// A service URL as SLP gave it, cut into the row it makes; none when it names no server.
std::optional<ListedServer> found_server(const std::string& url);

// Whether an announced server is the saved one: the same name without case, or the same address.
bool is_saved_server(const SavedServer& saved, const ListedServer& announced);

// The saved servers and the servers found, sorted by name without case; a saved server that SLP
// announced too (same name, or same address) is one row with both marks.
std::vector<ListedServer> merge_servers(const SavedServers& saved, const std::vector<ListedServer>& found);

// One row a server, columns aligned; or a JSON array. Texts from the network have their control
// characters replaced.
std::string format_server_table(const std::vector<ListedServer>& servers);
std::string format_server_json(const std::vector<ListedServer>& servers);

}  // namespace varnel::shell
