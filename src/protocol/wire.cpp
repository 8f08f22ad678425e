// Builds every message byte for byte and reads received headers and payloads, each message's
// reading beside its building.
#include "protocol/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace varnel::protocol {

namespace {

// Outgoing messages all pass through packet_new, which allocates header and payload together and
// writes the header; the builders then fill the payload through packet_payload and move the
// finished buffer out. Reading runs the other way: parse_header decodes the eight header bytes,
// and the payload readers mostly walk a ByteReader whose error flag stays set once a read falls
// short. No state is shared between calls, but the views handed out point into the caller's
// buffers.
struct TypedPayloadLength {
    std::uint32_t type;
    int payload_length;
};

// Client messages whose payload has a fixed size; every other type carries none by default.
constexpr TypedPayloadLength PAYLOAD_LENGTH_BY_TYPE[] = {
    {AUTH_RESPONSE, static_cast<int>(DIGEST_SIZE)},
    {KEY, 2},
    {SCREEN_ACK, 4},
};

// Message numbers overlap between the two directions, so this lookup suits client messages only:
// SCREEN_RELEASED is 5 like KEY and would get two payload bytes. Server messages therefore pass
// their length explicitly.
int payload_length_of_type(std::uint32_t type) {
    for (const auto& entry : PAYLOAD_LENGTH_BY_TYPE) {
        if (entry.type == type) return entry.payload_length;
    }
    return 0;
}

// Stays on in release builds: a header that disagrees with its buffer would corrupt the stream.
void require_valid_payload_length(int payload_length) {
    // The upper bound matters because put_u16 keeps only 16 bits: a length of 65536 would be
    // written as 0 while the buffer still held the payload.
    if (payload_length >= 0 && payload_length <= static_cast<int>(MAX_PAYLOAD_LENGTH)) return;
    std::fprintf(stderr, "%s:%d: packet_new: payload length %d out of range\n", __FILE__,
                 __LINE__, payload_length);
    std::abort();
}

// Bits above the low 16 are dropped without notice, which put_u32 relies on for its second half:
// 0x12345678 becomes 12 34, then 56 78.
void put_u16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    put_u16(at, value >> 16);
    put_u16(at + 2, value);
}

std::uint16_t get_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t get_u32(const std::uint8_t* at) {
    // Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
    // first byte of 0x80 or more would be shifted into the sign bit.
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           std::uint32_t{at[3]};
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    put_u32(bytes, value);
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// The text must hold no NUL of its own, since reader_string would stop there and take the
// remainder for the next field.
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// The explicit 0 bypasses the table by type, which server messages sharing a client number depend
// on.
std::vector<std::uint8_t> header_only(std::uint32_t type, std::uint32_t parameter) {
    return packet_new(type, parameter, 0).buffer;
}

// A payload of 65536 bytes is not split or cut: packet_new stops the program, so callers must keep
// within MAX_PAYLOAD_LENGTH.
std::vector<std::uint8_t> with_payload(std::uint32_t type, std::uint32_t parameter,
                                       std::span<const std::uint8_t> payload) {
    Packet packet = packet_new(type, parameter, static_cast<int>(payload.size()));
    std::ranges::copy(payload, packet_payload(packet).begin());
    // A member of a local is not moved implicitly on return, so without std::move the whole buffer
    // would be copied.
    return std::move(packet.buffer);
}

}  // namespace

Packet packet_new(std::uint32_t type, std::uint32_t parameter, int payload_length) {
    // The sentinel is negative, so it has to be replaced before the range check, which would
    // otherwise abort on it.
    if (payload_length == PAYLOAD_LENGTH_OF_TYPE) payload_length = payload_length_of_type(type);
    require_valid_payload_length(payload_length);
    Packet packet;
    packet.payload_length = payload_length;
    packet.buffer.assign(HEADER_SIZE + static_cast<std::size_t>(payload_length), 0);
    // Bytes 0-1 hold the payload length without the header, 2-3 the type and 4-7 the parameter;
    // parse_header reads the same offsets.
    put_u16(&packet.buffer[0], static_cast<std::uint32_t>(payload_length));
    put_u16(&packet.buffer[2], type);
    put_u32(&packet.buffer[4], parameter);
    return packet;
}

// The span points into packet.buffer, so write through it before the buffer is moved out or
// resized. It is empty for a header-only packet.
std::span<std::uint8_t> packet_payload(Packet& packet) {
    return std::span(packet.buffer).subspan(HEADER_SIZE);
}

std::vector<std::uint8_t> build_auth_response(const Digest& digest) {
    Packet packet = packet_new(AUTH_RESPONSE, 0);
    std::ranges::copy(digest, packet_payload(packet).begin());
    return std::move(packet.buffer);
}

std::vector<std::uint8_t> build_screen_start(std::uint32_t screen_id) {
    return header_only(SCREEN_START, screen_id);
}

std::vector<std::uint8_t> build_screen_stop(std::uint32_t screen_id) {
    return header_only(SCREEN_STOP, screen_id);
}

std::vector<std::uint8_t> build_screen_activate(std::uint32_t screen_id) {
    return header_only(SCREEN_ACTIVATE, screen_id);
}

std::vector<std::uint8_t> build_key(std::uint32_t screen_id, std::uint16_t key_code) {
    Packet packet = packet_new(KEY, screen_id);
    put_u16(packet_payload(packet).data(), key_code);
    return std::move(packet.buffer);
}

std::optional<std::uint16_t> parse_key(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    return get_u16(payload.data());
}

std::vector<std::uint8_t> build_screen_ack(std::uint32_t screen_id, std::uint32_t sequence) {
    Packet packet = packet_new(SCREEN_ACK, screen_id);
    put_u32(packet_payload(packet).data(), sequence);
    return std::move(packet.buffer);
}

std::optional<std::uint32_t> parse_screen_ack(std::span<const std::uint8_t> payload) {
    ByteReader reader = reader_new(payload);
    const std::uint32_t sequence = reader_u32(reader);
    // The flag decides, not the value: 0xFFFFFFFF is what a failed read returns, but it is also a
    // sequence a peer can send.
    if (reader.error) return std::nullopt;
    return sequence;
}

std::optional<std::vector<std::uint8_t>> build_proxy_connect(std::string_view target_host,
                                                             std::uint16_t target_port,
                                                             bool use_spx) {
    // The added byte is the closing NUL, so 65534 characters still fit and 65535 do not. Testing
    // here returns none where packet_new would abort.
    if (target_host.size() + 1 > MAX_PAYLOAD_LENGTH) return std::nullopt;
    Packet packet = packet_new(PROXY_CONNECT, 0, static_cast<int>(target_host.size() + 1));
    // The relay reads the flag as a little-endian 16-bit value and the port low byte first.
    packet.buffer[4] = use_spx ? 1 : 0;
    packet.buffer[5] = 0;
    // Port 2034 is 0x07F2 and goes out as F2 07. With the flag set, parse_header sees the
    // parameter 0x0100F207.
    packet.buffer[6] = static_cast<std::uint8_t>(target_port & 0xFF);
    packet.buffer[7] = static_cast<std::uint8_t>(target_port >> 8);
    auto payload = packet_payload(packet);
    std::ranges::copy(target_host, payload.begin());
    payload.back() = 0;
    return std::move(packet.buffer);
}

// The flag and the port stand where other messages keep their parameter, which parse_header
// read big-endian.
std::optional<ProxyConnectRequest> parse_proxy_connect(const Message& message) {
    if (message.type != PROXY_CONNECT) return std::nullopt;
    ProxyConnectRequest request;
    // The upper half holds both flag bytes, so a nonzero value in either one counts as set.
    request.use_spx = message.parameter >> 16 != 0;
    // The port low byte first, as build_proxy_connect writes it.
    request.port = static_cast<std::uint16_t>((message.parameter >> 8 & 0xFF) |
                                              (message.parameter & 0xFF) << 8);
    ByteReader reader = reader_new(message.payload);
    // An empty payload and one that starts with a NUL both end up as an empty host, and one test
    // refuses them.
    request.host = reader_string(reader).value_or("");
    if (request.host.empty()) return std::nullopt;
    return request;
}

// The span's fixed extent guarantees eight bytes, so no length check is needed. The length bytes
// 01 02 give 258.
Message parse_header(std::span<const std::uint8_t, HEADER_SIZE> header) {
    Message message;
    message.payload_length = header[0] << 8 | header[1];
    message.type = static_cast<std::uint32_t>(header[2] << 8 | header[3]);
    message.parameter = get_u32(&header[4]);
    return message;
}

ByteReader reader_new(std::span<const std::uint8_t> data) {
    return ByteReader{data, 0, false};
}

std::uint32_t reader_u32(ByteReader& reader) {
    // The first test keeps the unsigned subtraction from wrapping to a huge count when position
    // lies past the end.
    if (reader.position > reader.data.size() || reader.data.size() - reader.position < 4) {
        reader.error = true;
        return READER_U32_ON_ERROR;
    }
    std::uint32_t value = get_u32(&reader.data[reader.position]);
    reader.position += 4;
    return value;
}

std::uint8_t reader_byte(ByteReader& reader) {
    if (reader.position >= reader.data.size()) {
        reader.error = true;
        return READER_BYTE_ON_ERROR;
    }
    return reader.data[reader.position++];
}

std::optional<std::string> reader_string(ByteReader& reader) {
    if (reader.position >= reader.data.size()) {
        reader.error = true;
        return std::nullopt;
    }
    auto rest = reader.data.subspan(reader.position);
    auto nul = std::ranges::find(rest, std::uint8_t{0});
    std::string text(rest.begin(), nul);
    // For the bytes "ab", NUL, "cd", the first read moves to 3 and the second, finding no NUL, to
    // 5, the end; a third read sets the error. Stepping over a missing NUL would put the position
    // past the data.
    reader.position += text.size() + (nul == rest.end() ? 0 : 1);
    return text;
}

std::vector<std::uint8_t> build_auth_rejected() { return header_only(AUTH_REJECTED, 0); }

std::vector<std::uint8_t> build_auth_accepted() { return header_only(AUTH_ACCEPTED, 0); }

// Empty texts still send their NULs, so parse_server_info reads them back as empty strings, not as
// none.
std::vector<std::uint8_t> build_server_info(std::string_view name, std::string_view description) {
    std::vector<std::uint8_t> payload;
    append_text(payload, name);
    append_text(payload, description);
    return with_payload(SERVER_INFO, 0, payload);
}

ServerInfo parse_server_info(std::span<const std::uint8_t> payload) {
    ByteReader reader = reader_new(payload);
    ServerInfo info;
    // The name must be read first, as only the NULs separate the texts. The reader's error flag
    // goes unchecked because a missing text already shows as none.
    info.name = reader_string(reader);
    info.description = reader_string(reader);
    return info;
}

std::vector<std::uint8_t> build_screen_list(std::uint32_t active_id,
                                            std::span<const ScreenRecord> screens) {
    std::vector<std::uint8_t> payload;
    // Records follow one another with no count, so a reader goes on until the payload ends. Id 7
    // named "AB" takes seven bytes: 00 00 00 07 41 42 00.
    for (const ScreenRecord& screen : screens) {
        append_u32(payload, screen.id);
        append_text(payload, screen.name);
    }
    return with_payload(SCREEN_LIST, active_id, payload);
}

std::optional<ScreenRecord> reader_screen_record(ByteReader& reader) {
    const std::uint32_t id = reader_u32(reader);
    std::optional<std::string> name = reader_string(reader);
    // With one to three bytes left, reader_u32 fails without moving and reader_string then takes
    // those bytes as a name; the lasting error flag still rejects the record. It also covers a
    // missing name, so the dereference below always finds a value.
    if (reader.error) return std::nullopt;
    return ScreenRecord{id, std::move(*name)};
}

std::vector<std::uint8_t> build_screen_released(std::uint32_t screen_id) {
    return header_only(SCREEN_RELEASED, screen_id);
}

std::vector<std::uint8_t> build_screen_update(UpdateKind kind, std::uint32_t screen_id,
                                              const ScreenUpdateFields& fields) {
    const std::uint32_t type = kind == UpdateKind::full_image ? SCREEN_FULL : SCREEN_DELTA;
    // The cells may take at most 65529 bytes beside the six leading ones; one more and packet_new
    // stops the program.
    const std::size_t payload_length = SCREEN_UPDATE_FIELDS_SIZE + fields.coded_cells.size();
    Packet packet = packet_new(type, screen_id, static_cast<int>(payload_length));
    auto payload = packet_payload(packet);
    put_u32(payload.data(), fields.sequence);
    payload[4] = fields.cursor_column;
    payload[5] = fields.cursor_row;
    std::ranges::copy(fields.coded_cells, payload.begin() + SCREEN_UPDATE_FIELDS_SIZE);
    return std::move(packet.buffer);
}

std::optional<ScreenUpdateFields> read_screen_update_fields(std::span<const std::uint8_t> payload) {
    auto reader = reader_new(payload);
    ScreenUpdateFields fields;
    fields.sequence = reader_u32(reader);
    fields.cursor_column = reader_byte(reader);
    fields.cursor_row = reader_byte(reader);
    // A failed read leaves the position behind, so the cells would start inside the fields.
    if (reader.error) return std::nullopt;
    // After the three reads the position is 6. A payload of exactly six bytes gives empty cells,
    // not a failure, and the view lasts only as long as the payload's storage.
    fields.coded_cells = payload.subspan(reader.position);
    return fields;
}

}  // namespace varnel::protocol
