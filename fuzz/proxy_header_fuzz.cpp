// The relay header parser on arbitrary bytes: it never reads past what it is given, a complete
// header lies within them, and what follows a complete header does not change its reading.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent/server/proxy_header.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using varnel::agent::parse_proxy_header;
    using Status = varnel::agent::ProxyHeader::Status;
    // A copy of exactly `size` bytes, so the sanitizer sees any read past the end.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto parsed = parse_proxy_header(bytes);
    if (parsed.status != Status::complete) {
        require(!parsed.source && parsed.length == 0);
        return 0;
    }
    require(parsed.length >= 16 && parsed.length <= bytes.size());
    const auto alone = parse_proxy_header(std::span(bytes).first(parsed.length));
    require(alone.status == Status::complete && alone.length == parsed.length && alone.source == parsed.source &&
            alone.source_port == parsed.source_port);
    require(parse_proxy_header(std::span(bytes).first(parsed.length - 1)).status == Status::incomplete);
    return 0;
}
