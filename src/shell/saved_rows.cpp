// Saved servers in the browser: their announcements, and SLP's announcements of them folded in.
#include "shell/saved_rows.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "shell/server_listing.h"

namespace varnel::shell {
namespace {

constexpr std::string_view SAVED_MARK = " (saved)";

struct SavedRow {
    const SavedServer* server;
    std::string query;  // the announcement the browser is given for it
};

// The announcement names a port always, 0 for the default: without one, the colon of the
// service type would be read as the port's and the row would show no address.
std::string announced_address(const SavedServer& server) {
    const bool bare_colons = server.host.find(':') != std::string::npos && server.host.front() != '[';
    return (bare_colons ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

std::vector<SavedRow> saved_rows(const SavedServers& saved) {
    std::vector<SavedRow> rows;
    for (const SavedServer* server : listed_saved_servers(saved)) {
        rows.push_back({server, std::string(protocol::SLP_SERVICE_TYPE) + "://" + announced_address(*server) + ";" +
                                    server->name + std::string(SAVED_MARK)});
    }
    return rows;
}

// The saved row an announcement stands for, if any.
const SavedRow* row_announced_by(const std::vector<SavedRow>& rows, const std::string& query) {
    const std::optional<ListedServer> announced = found_server(query);
    if (!announced) return nullptr;
    const auto row = std::ranges::find_if(rows, [&](const SavedRow& r) { return is_saved_server(*r.server, *announced); });
    return row == rows.end() ? nullptr : &*row;
}

}  // namespace

discovery::ServiceLookup with_saved_servers(discovery::ServiceLookup lookup, const SavedServers& saved) {
    return [lookup = std::move(lookup), rows = saved_rows(saved)](platform::Waitable& stop,
                                                                 const discovery::LookupResults& results) {
        for (const SavedRow& row : rows) {
            std::string query = row.query;
            results.found(query.data());
        }
        // Announcements of saved servers, to the saved row's announcement; only this pass's thread
        // touches it.
        std::map<std::string, std::string> stands_for;
        const discovery::LookupResults merged{
            .found =
                [&](char* query) {
                    if (const SavedRow* row = row_announced_by(rows, query)) {
                        stands_for[query] = row->query;
                        return;
                    }
                    results.found(query);
                },
            .offers_tls =
                [&](const std::string& query) {
                    const auto saved_row = stands_for.find(query);
                    results.offers_tls(saved_row == stands_for.end() ? query : saved_row->second);
                }};
        lookup(stop, merged);
    };
}

const SavedServer* saved_server_of_row(const SavedServers& saved, std::string_view row) {
    if (row.size() <= SAVED_MARK.size()) return nullptr;
    const std::string_view mark = row.substr(row.size() - SAVED_MARK.size());
    const bool marked = std::ranges::equal(mark, SAVED_MARK, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return marked ? find_saved_server(saved, row.substr(0, row.size() - SAVED_MARK.size())) : nullptr;
}

}  // namespace varnel::shell
