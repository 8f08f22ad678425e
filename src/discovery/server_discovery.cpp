// The discovery pass: a thread that feeds lookup results into the ServerDirectory while the main
// thread watches for Escape, then the sorted list of names.
#include "discovery/server_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/console.h"
#include "platform/event.h"
#include "platform/slp/slp_message.h"
#include "platform/slp/slp_user_agent.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "protocol/wire.h"

namespace varnel::discovery {
namespace {

// Turns the service strings a lookup reports into records in a sorted directory, then exposes its
// keys as a plain list of names. Each pass replaces the directory, starts a worker thread that
// alone fills it, joins that thread and only then reads the result, so the directory needs no
// lock. The stop event ties the two threads together: once it is set, the worker's callbacks drop
// whatever still arrives. The console variant and the silent one differ only in what sets that
// event.
constexpr std::string_view NOTICE = "Getting server list, press Escape to stop...";
constexpr platform::Coord NOTICE_AT{20, 10};
constexpr std::uint16_t NOTICE_ATTRIBUTE = 0x17;  // white on blue
constexpr std::uint16_t VK_ESCAPE = 0x1B;

// append_server_name has no context argument: the array it fills while for_each runs.
std::vector<const char*>* names_being_filled = nullptr;

// Allocates with malloc because the copies end up with owners that release them with free. Null
// when memory runs out.
char* copy_text(const char* text, std::size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char* copy_text(const char* text) { return copy_text(text, std::strlen(text)); }

char* last_of(char* text, char wanted) { return std::strrchr(text, wanted); }

// Names that are not IPv4 addresses lose their domain part: "srv1.example" lists as "SRV1".
void shorten_name(char* name) {
    std::uint32_t address = 0;
    if (platform::parse_ipv4_address(name, address)) return;
    if (char* dot = std::strchr(name, '.')) *dot = '\0';
}

void upper_case(char* text) {
    for (; *text; ++text) {
        // Changes ASCII letters only, whatever the locale, which matches the folding in
        // compare_server_names.
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
    }
}

std::uint16_t read_port(const char* text) {
    // Reading stops at the first character that is no digit, and text without leading digits gives
    // 0, the value that stands for the default port.
    return static_cast<std::uint16_t>(std::strtol(text, nullptr, 10) & 0xFFFF);
}

int append_server_name(const void* key, void*) {
    // Stores the key's pointer, not a copy, so the list depends on the directory staying alive.
    names_being_filled->push_back(static_cast<const char*>(key));
    return 1;
}

void store_result(OrderedDict* directory, char* query) {
    std::optional<ServiceResult> result = parse_service_result(query);
    if (!result) return;  // this one result is unusable; later ones still count
    // Taken, the name and the record are the directory's to free.
    if (directory->insert(directory->impl, result->name.get(), result->record.get(), 1) == 0) {
        result->name.release();
        result->record.release();
    }
}

// The record that the query string made, when it is still the directory's: a later result of
// the same name may have replaced it with another address.
void mark_tls(OrderedDict* directory, const std::string& query) {
    // Parsing writes terminators into its input, so it works on a copy and the caller's string
    // stays whole.
    std::string cut = query;
    std::optional<ServiceResult> result = parse_service_result(cut.data());
    if (!result) return;
    auto* listed = static_cast<ServerRecord*>(directory->find(directory->impl, result->name.get()));
    if (listed && listed->port == result->record->port && std::strcmp(listed->address, result->record->address) == 0) {
        listed->offers_tls = true;
    }
}

void begin_pass(DiscoveryState& state) {
    // Frees the keys that server_names may still point to, so nobody may read that list between
    // here and finish_pass.
    if (state.directory) ordered_dict_destroy(state.directory, 1);
    state.directory = ordered_dict_create(compare_server_names, std::free, free_server_record);
}

void finish_pass(DiscoveryState& state) {
    // Clearing comes before the null check, so a pass without a directory ends with an empty list
    // instead of pointers from the pass before.
    state.server_names.clear();
    state.server_count = 0;
    if (!state.directory) return;
    state.server_names.reserve(state.directory->size(state.directory->impl));
    // Set only around the traversal; since this is one shared variable, two passes must not finish
    // at the same time.
    names_being_filled = &state.server_names;
    state.directory->for_each(state.directory->impl, append_server_name);
    names_being_filled = nullptr;
    state.server_count = static_cast<std::uint32_t>(state.server_names.size());
}

platform::Thread start_discovery_thread(OrderedDict* directory, const ServiceLookup& lookup,
                                        platform::Event& stop) {
    // The lookup and the event are captured by reference, so the caller must join the thread
    // before either goes away. Both callers do so in their own scope.
    return platform::Thread::start([directory, &lookup, &stop] {
        if (!directory) return;
        const LookupResults results{
            .found = [directory, &stop](char* query) {
                if (!stop.is_set()) store_result(directory, query);
            },
            .offers_tls = [directory, &stop](const std::string& query) {
                if (!stop.is_set()) mark_tls(directory, query);
            }};
        lookup(stop, results);
    });
}

void show_notice(std::uint8_t fill) {
    platform::Console& console = platform::console();
    // 0 selects the text itself; any other byte is the filler that covers the same cells, columns
    // 20 to 63.
    if (fill == 0) {
        console.write_chars(NOTICE_AT, std::span(reinterpret_cast<const std::uint8_t*>(NOTICE.data()),
                                                 NOTICE.size()));
    } else {
        console.fill_chars(NOTICE_AT, fill, static_cast<int>(NOTICE.size()));
    }
    console.fill_attribute(NOTICE_AT, NOTICE_ATTRIBUTE, static_cast<int>(NOTICE.size()));
}

}  // namespace

DiscoveryState::~DiscoveryState() {
    if (directory) ordered_dict_destroy(directory, 1);
}

int compare_server_names(const void* a, const void* b) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        // Works on unsigned bytes so that those above 127 sort after ASCII. The loop ends at the
        // first difference or at a shared terminator: "SRV1" against "srv10" compares 0 with '0'
        // and returns -48, so the shorter name comes first.
        const int cx = (*x >= 'A' && *x <= 'Z') ? *x + 32 : *x;
        const int cy = (*y >= 'A' && *y <= 'Z') ? *y + 32 : *y;
        if (cx != cy || cx == 0) return cx - cy;
    }
}

void free_server_record(void* record) {
    auto* server = static_cast<ServerRecord*>(record);
    if (!server) return;
    // The name is left alone because it is also the directory's key, which is freed separately;
    // freeing it here would free it twice.
    std::free(server->address);
    std::free(server);
}

std::optional<ServiceResult> parse_service_result(char* query) {
    char* separator = last_of(query, ';');
    if (!separator) separator = last_of(query, '/');
    if (!separator) return std::nullopt;
    OwnedName announced(copy_text(separator + 1));
    OwnedName name(copy_text(separator + 1));
    OwnedServerRecord record(static_cast<ServerRecord*>(std::malloc(sizeof(ServerRecord))));
    // The block comes from malloc uninitialised; the null address set here is what the later
    // fallback tests, and what lets an early return free the record.
    if (record) *record = ServerRecord{nullptr, nullptr, 0, false};
    if (!announced || !name || !record) return std::nullopt;
    shorten_name(name.get());
    upper_case(name.get());
    *separator = '\0';
    // Borrowed from the key's owner, so the record's name is valid only as long as that key.
    record->name = name.get();
    if (char* colon = last_of(query, ':')) {
        record->port = read_port(colon + 1);
        *colon = '\0';
        if (char* slash = last_of(query, '/'); slash && slash[1] != '\0') {
            record->address = copy_text(slash + 1);
        }
    }
    // No address part: the name as announced is the host to connect to.
    if (!record->address) record->address = announced.release();
    return ServiceResult{std::move(name), std::move(record)};
}

void run_discovery_pass(DiscoveryState& state, const ServiceLookup& lookup,
                        platform::Waitable* stop_from_caller) {
    begin_pass(state);
    platform::Event stop;
    platform::Thread thread = start_discovery_thread(state.directory, lookup, stop);
    if (stop_from_caller) {
        // Index 1 is the caller's signal; index 0 means the lookup ended by itself. With no
        // caller's signal the join below simply waits for the lookup.
        if (platform::wait_any({&thread.ended(), stop_from_caller}) == 1) stop.set();
    }
    thread.join();
    finish_pass(state);
}

void collect_servers(DiscoveryState& state, const ServiceLookup& lookup) {
    show_notice(0);
    begin_pass(state);
    platform::Event stop;
    platform::Thread thread = start_discovery_thread(state.directory, lookup, stop);
    platform::Console& console = platform::console();
    // Index 0 is pending input, so the loop ends when the thread does or after Escape. Other keys
    // pressed meanwhile are read and discarded.
    while (!stop.is_set() && platform::wait_any({&console.input_waitable(), &thread.ended()}) == 0) {
        const platform::InputRecord record = console.read_input();
        if (record.is_key_down() && record.key.virtual_key == VK_ESCAPE) stop.set();
    }
    // The worker may still be inside an insert after Escape, so the names are gathered only once
    // it has ended.
    thread.join();
    finish_pass(state);
    show_notice(' ');
}

std::vector<std::optional<bool>> ask_tls_offers(const platform::SlpConfig& config, std::span<const std::string> urls,
                                                platform::Waitable* stop) {
    // Sized for all URLs, so indexes match the caller's: with 130 URLs the first 128 are asked and
    // the last two stay empty.
    std::vector<std::optional<bool>> offers(urls.size());
    const std::span<const std::string> asked = urls.first(std::min(urls.size(), MAX_TLS_QUESTIONS));
    const std::vector<std::optional<std::string>> lists = platform::slp_find_attributes(config, asked, stop);
    for (std::size_t index = 0; index < lists.size(); ++index) {
        if (!lists[index]) continue;
        if (const std::optional<std::string> tls = platform::slp_attribute_value(*lists[index], "tls")) {
            offers[index] = *tls == "1";
        }
    }
    return offers;
}

ServiceLookup slp_service_lookup(std::optional<platform::SlpConfig> fixed_config) {
    return [fixed_config](platform::Waitable& stop, const LookupResults& results) {
        // Loaded inside the returned function, so each run without a fixed configuration picks up
        // the current one, on the discovery thread.
        const platform::SlpConfig config =
            fixed_config ? *fixed_config : platform::slp_load_config();
        std::vector<std::string> urls;
        const platform::SlpLookupEnd end =
            platform::slp_find_services(config, protocol::SLP_SERVICE_TYPE, &stop, [&](const std::string& url) {
                urls.push_back(url);
                // The callback cuts its argument in place, while the untouched URL is needed again
                // for the TLS question and for mark_tls.
                std::string query = url;
                results.found(query.data());
            });
        // Asked only once the search is over, all at once: servers of the original kind, which
        // do not answer, cost the list one short wait, not one each.
        if (end != platform::SlpLookupEnd::done || urls.empty()) return;
        const std::vector<std::optional<bool>> offers = ask_tls_offers(config, urls, &stop);
        for (std::size_t index = 0; index < urls.size(); ++index) {
            // No answer and a plain no are treated alike: the server stays listed without the
            // mark.
            if (offers[index].value_or(false)) results.offers_tls(urls[index]);
        }
    };
}

}  // namespace varnel::discovery
