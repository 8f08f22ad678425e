// The screen list: applying SCREEN_LIST messages, lookups and switching the watched screen.
#include "session/screen_list.h"

#include <algorithm>

#include "platform/error_slot.h"
#include "protocol/session.h"
#include "session/loop_state.h"
#include "session/outgoing.h"

namespace varnel::session {
namespace {

constexpr std::size_t PLACEHOLDER_COUNT = 7;
// With this parameter the server means "the second screen", whatever the ids.
constexpr std::uint32_t SECOND_SCREEN_PARAMETER = 0;

ScreenList the_list;

int index_where(auto matches) {
    const auto& entries = the_list.entries;
    auto found = std::ranges::find_if(entries, matches);
    return found == entries.end() ? NO_SCREEN : static_cast<int>(found - entries.begin());
}

// Reads the records over the entries in place, growing the list when there are more of them.
// Returns how many records were read whole; sets the reader's error for one cut short.
std::size_t read_screen_records(protocol::ByteReader& reader, std::uint32_t parameter) {
    auto& entries = the_list.entries;
    std::size_t k = 0;
    while (reader.position < reader.data.size()) {
        std::optional<protocol::ScreenRecord> record = protocol::reader_screen_record(reader);
        if (!record) break;
        if (k == entries.size()) entries.emplace_back();
        entries[k] = {record->id, std::move(record->name)};
        if (record->id == parameter) the_list.current = static_cast<int>(k);  // the last one wins
        ++k;
    }
    return k;
}

}  // namespace

ScreenList& screen_list() { return the_list; }

void screen_list_create() {
    std::lock_guard lock(the_list.screen_lock);
    the_list.entries.assign(PLACEHOLDER_COUNT, ScreenEntry{});
    the_list.current = NO_SCREEN;
}

int screen_list_update(const protocol::Message& message) {
    the_list.current = NO_SCREEN;
    the_list.active_id = message.parameter;

    auto reader = protocol::reader_new(message.payload);
    std::size_t count = read_screen_records(reader, message.parameter);
    if (reader.error) {
        platform::set_error("Invalid data received");
        return 1;
    }
    the_list.entries.resize(count);
    the_list.entries.shrink_to_fit();

    if (message.parameter == SECOND_SCREEN_PARAMETER) the_list.current = 1;
    // The server may name a screen it did not list, send no screens, or ask for the second of
    // fewer than two: then nothing is watched until the next list.
    if (the_list.current >= static_cast<int>(count)) the_list.current = NO_SCREEN;
    return 0;
}

void screen_list_destroy() {
    if (loop_state().popup_thread.started()) {
        loop_state().popup_thread.join();
    }
    std::lock_guard lock(the_list.screen_lock);
    the_list.entries.clear();
    the_list.entries.shrink_to_fit();
    the_list.current = NO_SCREEN;
}

const ScreenEntry* current_screen() {
    if (the_list.current == NO_SCREEN) return nullptr;
    return &the_list.entries[static_cast<std::size_t>(the_list.current)];
}

std::optional<std::uint32_t> current_screen_id() {
    const ScreenEntry* entry = current_screen();
    return entry ? std::optional(entry->id) : std::nullopt;
}

int screen_index_of(std::uint32_t screen_id) {
    return index_where([&](const ScreenEntry& entry) { return entry.id == screen_id; });
}

const std::string* screen_name_of(std::uint32_t screen_id) {
    int index = screen_index_of(screen_id);
    if (index == NO_SCREEN) return nullptr;
    const auto& name = the_list.entries[static_cast<std::size_t>(index)].name;
    return name ? &*name : nullptr;
}

int screen_index_by_name(std::string_view name) {
    return index_where([&](const ScreenEntry& entry) { return entry.name && *entry.name == name; });
}

void select_screen(int index) {
    if (index == NO_SCREEN) index = 0;
    if (index < 0 || index >= static_cast<int>(the_list.entries.size())) return;
    if (const auto watched = current_screen_id()) outgoing().screen_stop(*watched);
    the_list.current = index;
    outgoing().screen_start(the_list.entries[static_cast<std::size_t>(index)].id);
}

}  // namespace varnel::session
