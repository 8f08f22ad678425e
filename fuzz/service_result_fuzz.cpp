// Fuzzes the cutting of lookup query strings into server records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "discovery/server_discovery.h"
#include "fuzz_support.h"

using namespace varnel::discovery;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MAX_INPUT_BYTES) return 0;
    std::string query(reinterpret_cast<const char*>(data), size);
    const std::string original(query.c_str());  // the text up to the first zero
    const auto result = parse_service_result(query.data());
    const bool has_separator = original.find_first_of(";/") != std::string::npos;
    require(result.has_value() == has_separator);
    if (!result) return 0;
    const char* name = result->name.get();
    require(result->record->name == name);
    require(result->record->address != nullptr);
    const std::size_t name_length = std::strlen(name);
    require(name_length < original.size());
    require(std::strchr(name, ';') == nullptr);
    for (const char* c = name; *c; ++c) require(!(*c >= 'a' && *c <= 'z'));
    require(std::strlen(result->record->address) < original.size());
    // The query is cut before its separator, so what is left is a prefix of the original.
    require(original.compare(0, std::strlen(query.c_str()), query.c_str()) == 0);
    return 0;
}
