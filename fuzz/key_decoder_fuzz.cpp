// Fuzzes the key decoder: any bytes, read in any split, are used up without stalling, the
// leftover between reads stays the bounded start of one sequence, and the split of the reads
// never changes the keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/key_decoder_limits.h"

using namespace varnel::platform;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 4096;
constexpr unsigned CODE_PAGES[] = {437, 850, 852, 866, 1250, 1251};
constexpr std::uint8_t IDLE_AFTER_CHUNK = 0x80;

// One read as the terminal backend does it: decode, keep what is left, check the invariants.
void decode_checked(std::vector<std::uint8_t>& pending, bool idle, unsigned code_page,
                    std::vector<KeyEvent>& events) {
    const KeyDecodeResult result = decode_keys(pending, idle, code_page);
    require(result.consumed <= pending.size());
    if (idle) require(result.consumed == pending.size());
    events.insert(events.end(), result.events.begin(), result.events.end());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(result.consumed));
    require(pending.size() <= KEY_DECODER_MAX_PENDING);
    // What is left is one unfinished sequence: on its own it still gives nothing.
    if (!pending.empty()) {
        const KeyDecodeResult again = decode_keys(pending, false, code_page);
        require(again.consumed == 0 && again.events.empty());
    }
}

}  // namespace

// Input: byte 0 picks the code page (low nibble) and the number of chunk-size bytes that
// follow (high nibble). Each chunk-size byte gives a read's length (low 7 bits + 1) and whether
// input goes idle after that read (high bit); they are used in turn. The rest is the bytes
// coming from the terminal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0 || size > MAX_INPUT_BYTES) return 0;
    const unsigned code_page = CODE_PAGES[(input[0] & 0x0F) % std::size(CODE_PAGES)];
    const std::size_t chunk_count = std::min<std::size_t>(input[0] >> 4, size - 1);
    const std::span<const std::uint8_t> chunk_sizes(input + 1, chunk_count);
    const std::span<const std::uint8_t> bytes(input + 1 + chunk_count, size - 1 - chunk_count);

    std::vector<std::uint8_t> whole(bytes.begin(), bytes.end());
    std::vector<KeyEvent> whole_events;
    decode_checked(whole, true, code_page, whole_events);

    std::vector<std::uint8_t> pending;
    std::vector<KeyEvent> split_events;
    bool went_idle = false;
    std::size_t at = 0;
    for (std::size_t read = 0; at < bytes.size(); ++read) {
        const std::uint8_t chunk = chunk_count ? chunk_sizes[read % chunk_count] : 0x7F;
        const std::size_t length = std::min<std::size_t>((chunk & 0x7F) + 1u, bytes.size() - at);
        pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        const bool idle = (chunk & IDLE_AFTER_CHUNK) != 0;
        went_idle = went_idle || idle;
        decode_checked(pending, idle, code_page, split_events);
    }
    decode_checked(pending, true, code_page, split_events);
    require(pending.empty());
    // Idle moments in the middle may finish a sequence early; without them the split of the
    // reads must not matter.
    if (!went_idle) require(split_events == whole_events);
    return 0;
}
