// One discovery pass: SLP lookup results cut into server records, kept sorted by name.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/ordered_dict.h"
#include "platform/slp/slp_config.h"
#include "platform/wait.h"

namespace varnel::discovery {

// The ServerDirectory's datum. Allocated with malloc; the directory's destructors release it.
struct ServerRecord {
    char* name;     // upper-case; the same text is the entry's key (the key destructor frees it)
    char* address;  // host to connect to: never null
    std::uint16_t port;  // 0: the connection's default port
    bool offers_tls;     // its server answered that it offers TLS
};

// What the browser shows after a pass. The names point into the directory's keys, so they are
// valid until the next pass or until the state is destroyed. Main thread only.
struct DiscoveryState {
    OrderedDict* directory = nullptr;  // the ServerDirectory
    std::vector<const char*> server_names;
    std::uint32_t server_count = 0;

    DiscoveryState() = default;
    DiscoveryState(const DiscoveryState&) = delete;
    DiscoveryState& operator=(const DiscoveryState&) = delete;
    ~DiscoveryState();
};

// What a lookup reports, on the discovery thread.
struct LookupResults {
    // Each query string as it is found; the callee may change it in place.
    std::function<void(char* query)> found;
    // A query string found before whose server said it offers TLS.
    std::function<void(const std::string& query)> offers_tls;
};

// Runs on the discovery thread and blocks until the lookup ends, reporting to results. It must
// watch stop in every wait and end promptly once stop is signalled.
using ServiceLookup = std::function<void(platform::Waitable& stop, const LookupResults& results)>;

// How many servers of one pass are asked whether they offer TLS; the rest are listed unmarked.
inline constexpr std::size_t MAX_TLS_QUESTIONS = 128;

// Whether each announced URL's server offers TLS, asked of SLP at once (see slp_find_attributes
// for the waits): none for the servers that did not answer, that answered without saying, or
// that lie beyond the first MAX_TLS_QUESTIONS. Blocks; stop (may be null) ends it early.
std::vector<std::optional<bool>> ask_tls_offers(const platform::SlpConfig& config, std::span<const std::string> urls,
                                                platform::Waitable* stop);

// The platform's SLP lookup for the remote-console service, configured from the system's SLP
// configuration when it runs, or with the configuration given. Once the search has ended, the
// servers found are asked whether they offer TLS, within the same stop.
ServiceLookup slp_service_lookup(std::optional<platform::SlpConfig> fixed_config = std::nullopt);

// Main thread. Shows the notice, runs the lookup on a thread of its own until it ends or the user
// presses Escape, and leaves the pass's servers in the state, sorted case-insensitively.
void collect_servers(DiscoveryState& state, const ServiceLookup& lookup);

// The pass without the console: stop ends it early. The servers found until then are kept.
void run_discovery_pass(DiscoveryState& state, const ServiceLookup& lookup,
                        platform::Waitable* stop_from_caller);

void free_server_record(void* record);

// Owners of a name and a record until the directory takes them: the directory's destructors are
// free and free_server_record, so both stay malloc'd, but nothing outside it frees them by hand.
struct MallocFree {
    void operator()(void* block) const { std::free(block); }
};
struct ServerRecordFree {
    void operator()(ServerRecord* record) const { free_server_record(record); }
};
using OwnedName = std::unique_ptr<char, MallocFree>;
using OwnedServerRecord = std::unique_ptr<ServerRecord, ServerRecordFree>;

// Cuts the query string in place into a new name (key) and a new record whose name is that key;
// none when it has neither ';' nor '/'. Without an address part the record's address is the name
// as announced; without a port it is 0.
struct ServiceResult {
    OwnedName name;
    OwnedServerRecord record;
};
std::optional<ServiceResult> parse_service_result(char* query);
int compare_server_names(const void* a, const void* b);

}  // namespace varnel::discovery
