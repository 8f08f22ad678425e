// Fuzzes the ByteReader and header parsing: every read must match the bytes or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "protocol/wire.h"

using namespace varnel::protocol;

namespace {

// The largest useful input: the count byte, 32 kind bytes and a full payload.
constexpr std::size_t MAX_INPUT_BYTES = 1 + 32 + MAX_PAYLOAD_LENGTH;
constexpr std::size_t MAX_READS = 32;

std::uint32_t big_endian_at(std::span<const std::uint8_t> data, std::size_t at) {
    // Each byte is widened before its shift, since a promoted int shifted by 24 could reach the
    // sign bit. The caller has already checked that four bytes remain.
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
           std::uint32_t{data[at + 2]} << 8 | data[at + 3];
}

// Compares one read with a copy of the reader taken before it. With 6 bytes and position 3, 3 + 4
// exceeds 6, so the read must set the error and leave the position at 3; a byte read from there
// can still succeed. Success must leave an earlier error as it was.
void check_u32(ByteReader& reader, std::span<const std::uint8_t> data) {
    const auto before = reader;
    const std::uint32_t value = reader_u32(reader);
    if (before.position + 4 <= data.size()) {
        require(value == big_endian_at(data, before.position));
        require(reader.position == before.position + 4 && reader.error == before.error);
    } else {
        require(value == READER_U32_ON_ERROR);
        require(reader.position == before.position && reader.error);
    }
}

void check_byte(ByteReader& reader, std::span<const std::uint8_t> data) {
    const auto before = reader;
    const std::uint8_t value = reader_byte(reader);
    if (before.position < data.size()) {
        require(value == data[before.position]);
        require(reader.position == before.position + 1 && reader.error == before.error);
    } else {
        require(value == READER_BYTE_ON_ERROR);
        require(reader.position == before.position && reader.error);
    }
}

// A string runs to the next NUL or to the end of the data. For "AB", NUL, "C", the first read
// gives "AB" and moves to 3, past the NUL; the second gives "C" and stops at 4, the end. Only a
// read that starts at the end fails, so a NUL at the position gives an empty string, not an error.
void check_string(ByteReader& reader, std::span<const std::uint8_t> data) {
    const auto before = reader;
    const auto text = reader_string(reader);
    if (before.position == data.size()) {
        require(!text && reader.error && reader.position == before.position);
        return;
    }
    require(text.has_value() && reader.error == before.error);
    const std::size_t end = before.position + text->size();
    require(end <= data.size());
    for (std::size_t i = 0; i < text->size(); ++i) {
        require(static_cast<std::uint8_t>((*text)[i]) == data[before.position + i]);
        require((*text)[i] != '\0');
    }
    const bool ended_by_nul = end < data.size();
    require(!ended_by_nul || data[end] == 0);
    require(reader.position == (ended_by_nul ? end + 1 : data.size()));
}

// A header parsed back from a packet must give what the packet was built from.
void check_header_round_trip(std::span<const std::uint8_t, HEADER_SIZE> header) {
    // Any header bytes must parse, as there is no failure result to check here.
    const Message parsed = parse_header(header);
    require(parsed.payload_length >= 0 &&
            parsed.payload_length <= static_cast<std::int32_t>(MAX_PAYLOAD_LENGTH));
    require(parsed.type <= 0xFFFF && parsed.payload.empty());
    const Packet rebuilt = packet_new(parsed.type, parsed.parameter, parsed.payload_length);
    require(rebuilt.buffer.size() == HEADER_SIZE + static_cast<std::size_t>(parsed.payload_length));
    // Only the header is compared, because the packet was built from a length and not from payload
    // bytes.
    for (std::size_t i = 0; i < HEADER_SIZE; ++i) require(rebuilt.buffer[i] == header[i]);
}

}  // namespace

// Input: one byte giving the number of reads, one byte per read choosing its kind, then the
// payload. The payload is copied to a buffer of its exact size so any over-read is caught.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0 || size > MAX_INPUT_BYTES) return 0;
    // A first byte of 40 asks for 40 % 33 = 7 reads, but an input of 5 bytes leaves only 4 kinds
    // and an empty payload.
    const std::size_t reads = std::min<std::size_t>(input[0] % (MAX_READS + 1), size - 1);
    std::span<const std::uint8_t> kinds(input + 1, reads);
    const std::vector<std::uint8_t> payload(input + 1 + reads, input + size);

    if (payload.size() >= HEADER_SIZE) {
        check_header_round_trip(std::span(payload).first<HEADER_SIZE>());
    }

    ByteReader reader = reader_new(payload);
    for (std::uint8_t kind : kinds) {
        const bool was_error = reader.error;
        switch (kind % 3) {
        case 0: check_u32(reader, payload); break;
        case 1: check_byte(reader, payload); break;
        default: check_string(reader, payload); break;
        }
        require(reader.position <= payload.size());
        // The error is sticky: a later read that succeeds must not clear it.
        require(!was_error || reader.error);
    }
    return 0;
}
