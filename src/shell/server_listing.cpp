// Listing servers for scripts: SLP's and the config's, merged by name or address.
#include "shell/server_listing.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "discovery/server_discovery.h"
#include "platform/json_text.h"
#include "platform/terminal_safe_text.h"

namespace varnel::shell {
namespace {

using platform::json_string_literal;

// Works byte by byte and is used only for comparing names; the tables print the original spelling.
std::string lower(std::string text) {
    // The cast matters: a byte above 127 may be negative as a plain char, and tolower is undefined
    // for negative values other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string tls_word(const std::optional<bool>& tls) { return tls ? (*tls ? "yes" : "no") : "unknown"; }

}  // namespace

std::optional<ListedServer> found_server(const std::string& url) {
    // The browser's own reading of an announcement, so both show a server under one name.
    std::string query = url;
    // The parser gets the buffer of a copy, so url is still whole when it is stored in the row
    // below.
    const std::optional<discovery::ServiceResult> result = discovery::parse_service_result(query.data());
    if (!result) return std::nullopt;
    ListedServer server{.name = result->name.get(), .address = result->record->address, .found = true, .url = url};
    // Port 0 counts as no port and leaves the address bare; port 1234 appends ":1234". The tls
    // mark stays unset here and so reads as not known.
    if (result->record->port != 0) server.address += ":" + std::to_string(result->record->port);
    return server;
}

bool is_saved_server(const SavedServer& saved, const ListedServer& announced) {
    // Only the names ignore case; the addresses must match character for character, port included.
    return lower(saved.name) == lower(announced.name) || saved.server_text() == announced.address;
}

// Saved servers each get a row first, then each announcement either marks the first saved row it
// matches or adds a row. Announcements are not compared with each other, so two that match no
// saved server stay two rows.
std::vector<ListedServer> merge_servers(const SavedServers& saved, const std::vector<ListedServer>& found) {
    std::vector<ListedServer> servers;
    const std::vector<const SavedServer*> listed = listed_saved_servers(saved);
    for (const SavedServer* server : listed) {
        servers.push_back({.name = server->name, .address = server->server_text(), .saved = true});
    }
    for (const ListedServer& announced : found) {
        // The rows of saved servers come first, in the order of `listed`.
        const auto same = std::ranges::find_if(listed, [&](const SavedServer* server) {
            return is_saved_server(*server, announced);
        });
        if (same != listed.end()) {
            // The index in `listed` is also the index in `servers`, since new rows are only
            // appended. Sorting before the loop ends would break this. The row keeps its saved
            // name and address, and a later announcement of the same server overwrites tls and
            // url.
            ListedServer& row = servers[static_cast<std::size_t>(same - listed.begin())];
            row.found = true;
            row.tls = announced.tls;
            row.url = announced.url;
        } else {
            servers.push_back(announced);
        }
    }
    // Stable, so rows whose names differ only in case keep their order: saved ones before those
    // only found.
    std::stable_sort(servers.begin(), servers.end(),
                     [](const ListedServer& a, const ListedServer& b) { return lower(a.name) < lower(b.name); });
    return servers;
}

std::string format_server_table(const std::vector<ListedServer>& servers) {
    // The starting widths are the lengths of the headings NAME and ADDRESS.
    std::size_t name_width = 4, address_width = 7;
    for (const ListedServer& server : servers) {
        name_width = std::max(name_width, server.name.size());
        address_width = std::max(address_width, server.address.size());
    }
    auto row = [&](const std::string& name, const std::string& address, const std::string& source,
                   const std::string& tls) {
        // A server's texts may hold anything; the reader's terminal must not take them as commands.
        std::string line = platform::terminal_safe_text(name);
        line.resize(name_width + 2, ' ');
        line += platform::terminal_safe_text(address);
        line.resize(name_width + 2 + address_width + 2, ' ');
        line += source;
        // 11 is the longest source, "saved,slp" with 9 characters, plus a gap of 2.
        line.resize(name_width + 2 + address_width + 2 + 11, ' ');
        return line + tls + "\n";
    };
    std::string out = row("NAME", "ADDRESS", "SOURCE", "TLS");
    for (const ListedServer& server : servers) {
        const std::string source = server.saved && server.found ? "saved,slp" : server.saved ? "saved" : "slp";
        out += row(server.name, server.address, source, tls_word(server.tls));
    }
    return out;
}

std::string format_server_json(const std::vector<ListedServer>& servers) {
    std::string out = "[";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const ListedServer& server = servers[i];
        out += i == 0 ? "\n  " : ",\n  ";
        out += "{\"name\": " + json_string_literal(server.name) + ", \"address\": " + json_string_literal(server.address) +
               ", \"saved\": " + (server.saved ? "true" : "false") + ", \"found\": " +
               (server.found ? "true" : "false") +
               ", \"tls\": " + (server.tls ? (*server.tls ? "true" : "false") : "null") + "}";
    }
    // An empty list comes out as "[]" on one line.
    return out + (servers.empty() ? "]\n" : "\n]\n");
}

}  // namespace varnel::shell
