// Saved servers as rows of the server browser: listed beside what SLP finds, one row a server.
#pragma once

#include <string_view>

#include "discovery/server_discovery.h"
#include "shell/saved_servers.h"

namespace varnel::shell {

// The lookup with the saved servers reported first, in the announcement's own form and named
// "NAME (saved)". A server SLP announces that is a saved one (as --list merges them: the same
// name without case, or the same address) is no row of its own: its saved row stands for it and
// takes its TLS mark. Host patterns are not listed. `saved` must outlive the lookup.
discovery::ServiceLookup with_saved_servers(discovery::ServiceLookup lookup, const SavedServers& saved);

// The saved server a browser row names (its name and the mark, in any case), or null.
const SavedServer* saved_server_of_row(const SavedServers& saved, std::string_view row);

}  // namespace varnel::shell
