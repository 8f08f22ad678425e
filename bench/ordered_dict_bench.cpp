// The server directory's ordered dictionary against std::map: 10^5 names inserted in a shuffled
// order, one ordered walk over every key, then the teardown that the next pass does.
//
// Every variant owns the same things: a malloc'd ServerRecord with a malloc'd address per entry,
// released by free_server_record, and the directory's case-insensitive name order. Keys differ
// where the containers do: the dictionary owns a malloc'd copy (freed by its key destructor);
// std::map<std::string> keeps these 12-character names inline, without an allocation; and
// std::map with malloc'd keys separates that saving from the tree itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "discovery/ordered_dict.h"
#include "discovery/server_discovery.h"

namespace {

using namespace varnel::discovery;

constexpr int NAME_COUNT = 100000;
constexpr std::uint16_t SERVER_PORT = 2034;

const std::vector<std::string>& shuffled_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> made;
        made.reserve(NAME_COUNT);
        char name[16];
        for (int i = 0; i < NAME_COUNT; ++i) {
            std::snprintf(name, sizeof name, "SERVER%06d", i);
            made.emplace_back(name);
        }
        std::shuffle(made.begin(), made.end(), std::mt19937(2034));
        return made;
    }();
    return names;
}

char* copy_text(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

ServerRecord* new_record(char* name) {
    auto* record = static_cast<ServerRecord*>(std::malloc(sizeof(ServerRecord)));
    *record = ServerRecord{name, copy_text("127.0.0.1"), SERVER_PORT};
    return record;
}

// What the walk reads of every entry, so that no variant can skip touching one.
struct WalkTally {
    std::size_t entries = 0;
    std::size_t checksum = 0;

    void take(const char* key, const ServerRecord* record) {
        ++entries;
        checksum += static_cast<unsigned char>(key[std::strlen(key) - 1]) + record->port;
    }
};

// The dictionary's visitor has no context argument.
WalkTally* tally_being_filled = nullptr;

int tally_entry(const void* key, void* datum) {
    tally_being_filled->take(static_cast<const char*>(key), static_cast<ServerRecord*>(datum));
    return 1;
}

struct RecordRelease {
    void operator()(ServerRecord* record) const { free_server_record(record); }
};
using OwnedRecord = std::unique_ptr<ServerRecord, RecordRelease>;

struct TextRelease {
    void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, TextRelease>;

struct NameOrder {
    bool operator()(const std::string& a, const std::string& b) const {
        return compare_server_names(a.c_str(), b.c_str()) < 0;
    }
    bool operator()(const OwnedText& a, const OwnedText& b) const {
        return compare_server_names(a.get(), b.get()) < 0;
    }
};

bool check_walk(benchmark::State& state, const WalkTally& tally) {
    benchmark::DoNotOptimize(tally.checksum);
    if (tally.entries == static_cast<std::size_t>(NAME_COUNT)) return true;
    state.SkipWithError("the walk did not visit every name");
    return false;
}

void BM_OrderedDict(benchmark::State& state) {
    const std::vector<std::string>& names = shuffled_names();
    for (auto _ : state) {
        OrderedDict* dict = ordered_dict_create(compare_server_names, std::free, free_server_record);
        for (const std::string& name : names) {
            char* key = copy_text(name);
            dict->insert(dict->impl, key, new_record(key), 1);
        }
        WalkTally tally;
        tally_being_filled = &tally;
        dict->for_each(dict->impl, tally_entry);
        tally_being_filled = nullptr;
        ordered_dict_destroy(dict, 1);
        if (!check_walk(state, tally)) break;
    }
}

void BM_StdMapStringKeys(benchmark::State& state) {
    const std::vector<std::string>& names = shuffled_names();
    for (auto _ : state) {
        {
            std::map<std::string, OwnedRecord, NameOrder> directory;
            for (const std::string& name : names) {
                const auto entry = directory.insert_or_assign(name, OwnedRecord(new_record(nullptr))).first;
                entry->second->name = const_cast<char*>(entry->first.c_str());
            }
            WalkTally tally;
            for (const auto& [key, record] : directory) tally.take(key.c_str(), record.get());
            if (!check_walk(state, tally)) break;
        }
    }
}

void BM_StdMapMallocKeys(benchmark::State& state) {
    const std::vector<std::string>& names = shuffled_names();
    for (auto _ : state) {
        {
            std::map<OwnedText, OwnedRecord, NameOrder> directory;
            for (const std::string& name : names) {
                char* key = copy_text(name);
                directory.insert_or_assign(OwnedText(key), OwnedRecord(new_record(key)));
            }
            WalkTally tally;
            for (const auto& [key, record] : directory) tally.take(key.get(), record.get());
            if (!check_walk(state, tally)) break;
        }
    }
}

BENCHMARK(BM_OrderedDict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapStringKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapMallocKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
