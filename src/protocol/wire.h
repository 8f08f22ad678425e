// The remote-console wire format: message numbers, packet headers, each message built beside the
// reading that is its inverse, and the ByteReader. Pure: nothing here touches a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::protocol {

// Every multi-byte field is big-endian, except the relay target port in PROXY_CONNECT.
inline constexpr std::size_t HEADER_SIZE = 8;
inline constexpr std::size_t MAX_PAYLOAD_LENGTH = 65535;  // bytes; the header holds 16 bits
inline constexpr std::size_t DIGEST_SIZE = 16;
inline constexpr std::size_t CHALLENGE_SIZE = 4;
inline constexpr std::size_t SCREEN_UPDATE_FIELDS_SIZE = 6;  // bytes before the coded cells

// The name under which servers announce the remote console over SLP.
inline constexpr const char* SLP_SERVICE_TYPE = "service:rconsole.novell";

// Server to client. The two directions number their messages independently.
inline constexpr std::uint32_t AUTH_CHALLENGE = 1;
inline constexpr std::uint32_t AUTH_REJECTED = 2;
inline constexpr std::uint32_t AUTH_ACCEPTED = 3;
inline constexpr std::uint32_t SCREEN_LIST = 4;
inline constexpr std::uint32_t SCREEN_RELEASED = 5;
inline constexpr std::uint32_t SCREEN_FULL = 8;
inline constexpr std::uint32_t SCREEN_DELTA = 9;
inline constexpr std::uint32_t PROXY_READY = 10;
inline constexpr std::uint32_t SERVER_INFO = 11;

// Client to server (PROXY_CONNECT: client to relay).
inline constexpr std::uint32_t AUTH_RESPONSE = 1;
inline constexpr std::uint32_t SCREEN_START = 2;
inline constexpr std::uint32_t SCREEN_STOP = 3;
inline constexpr std::uint32_t SCREEN_ACTIVATE = 4;
inline constexpr std::uint32_t KEY = 5;
inline constexpr std::uint32_t PROXY_CONNECT = 8;
inline constexpr std::uint32_t SCREEN_ACK = 9;

using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

// One received packet. parse_header fills the first three fields; the receiver then sizes
// `payload` to payload_length and reads the bytes into it. Whoever takes a Message from the
// queue owns it, payload included.
struct Message {
    std::int32_t payload_length = 0;  // 0 to 65535
    std::uint32_t type = 0;
    std::uint32_t parameter = 0;  // a screen id in most messages
    std::vector<std::uint8_t> payload;
};

// One outgoing packet: the header followed by payload_length payload bytes, sent in one piece.
struct Packet {
    std::int32_t payload_length = 0;
    std::vector<std::uint8_t> buffer;
};

// Asks packet_new to take the payload length from the message type.
inline constexpr int PAYLOAD_LENGTH_OF_TYPE = -1;

// Builds a packet with its header written and a zeroed payload for the caller to fill.
// `payload_length` is PAYLOAD_LENGTH_OF_TYPE or 0 to MAX_PAYLOAD_LENGTH; anything else is a bug
// in the caller and stops the program, since the header could not describe the buffer.
Packet packet_new(std::uint32_t type, std::uint32_t parameter,
                  int payload_length = PAYLOAD_LENGTH_OF_TYPE);
std::span<std::uint8_t> packet_payload(Packet& packet);

// The exact bytes of each client message, ready to be handed to the socket in one call.
std::vector<std::uint8_t> build_auth_response(const Digest& digest);
std::vector<std::uint8_t> build_screen_start(std::uint32_t screen_id);
std::vector<std::uint8_t> build_screen_stop(std::uint32_t screen_id);
std::vector<std::uint8_t> build_screen_activate(std::uint32_t screen_id);
// The key code carries the character in its high byte and the scan code in its low byte.
std::vector<std::uint8_t> build_key(std::uint32_t screen_id, std::uint16_t key_code);
// A KEY payload's key code; none when it holds fewer than two bytes. Later bytes are ignored.
std::optional<std::uint16_t> parse_key(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> build_screen_ack(std::uint32_t screen_id, std::uint32_t sequence);
// A SCREEN_ACK payload's sequence value; none when it holds fewer than four bytes.
std::optional<std::uint32_t> parse_screen_ack(std::span<const std::uint8_t> payload);

// What PROXY_CONNECT asks of the relay.
struct ProxyConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    bool use_spx = false;
    bool wants_reason = false;  // the client asked why, should the relay refuse (see relay_refusal.h)
};

// None when the host text with its NUL would not fit in one packet: a truncated host would make
// the relay connect somewhere else, and a wrapped length would desynchronise the stream.
std::optional<std::vector<std::uint8_t>> build_proxy_connect(std::string_view target_host,
                                                             std::uint16_t target_port,
                                                             bool use_spx);
// The request in a received PROXY_CONNECT, header fields and payload. The host runs to the first
// NUL or to the end of the payload. None for another message type or an empty host.
std::optional<ProxyConnectRequest> parse_proxy_connect(const Message& message);

// Decodes a received header. The payload is not looked at; `payload` is left empty.
Message parse_header(std::span<const std::uint8_t, HEADER_SIZE> header);

// A cursor over a payload it does not own. A read that finds too few bytes sets `error`, returns
// a fixed value and leaves `position` where it was; nothing clears `error` again, so a caller may
// make all its reads and check the flag once.
struct ByteReader {
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
    bool error = false;
};

inline constexpr std::uint32_t READER_U32_ON_ERROR = 0xFFFFFFFF;
inline constexpr std::uint8_t READER_BYTE_ON_ERROR = 255;

ByteReader reader_new(std::span<const std::uint8_t> data);
std::uint32_t reader_u32(ByteReader& reader);
std::uint8_t reader_byte(ByteReader& reader);
// The text up to the next NUL, or up to the end of the data when no NUL follows; the position
// moves past the NUL. None (and the error flag) only when no byte at all is left.
std::optional<std::string> reader_string(ByteReader& reader);

// The exact bytes of each server message, each beside the reading the client makes of it. The
// challenge, which may carry the TLS offer, is built beside that offer's reading (tls_offer.h).
std::vector<std::uint8_t> build_auth_rejected();
std::vector<std::uint8_t> build_auth_accepted();

// SERVER_INFO: the server's name, then a description, each ending in a NUL.
struct ServerInfo {
    std::optional<std::string> name;  // none: the payload was empty
    std::optional<std::string> description;  // none: nothing followed the name
};
std::vector<std::uint8_t> build_server_info(std::string_view name, std::string_view description);
// Never fails: a text the payload lacks is none, and the login goes on without it.
ServerInfo parse_server_info(std::span<const std::uint8_t> payload);

// One record of SCREEN_LIST: the id, then the name ending in a NUL.
struct ScreenRecord {
    std::uint32_t id = 0;
    std::string name;
};
// The parameter names the active screen.
std::vector<std::uint8_t> build_screen_list(std::uint32_t active_id,
                                            std::span<const ScreenRecord> screens);
// The next record; none, with the reader's error set, when the payload ends before the name's
// first byte. A name that the payload ends without a NUL is read as far as it goes.
std::optional<ScreenRecord> reader_screen_record(ByteReader& reader);

std::vector<std::uint8_t> build_screen_released(std::uint32_t screen_id);

enum class UpdateKind { full_image, delta };

// What precedes the coded cells in SCREEN_FULL and SCREEN_DELTA.
struct ScreenUpdateFields {
    std::uint32_t sequence = 0;  // echoed in SCREEN_ACK
    std::uint8_t cursor_column = 0;
    std::uint8_t cursor_row = 0;
    std::span<const std::uint8_t> coded_cells;  // the rest of the payload, not owned
};

// SCREEN_FULL or SCREEN_DELTA, as `kind` says. The coded cells are copied as they are.
std::vector<std::uint8_t> build_screen_update(UpdateKind kind, std::uint32_t screen_id,
                                              const ScreenUpdateFields& fields);
// None when the payload is too short to hold the six leading bytes.
std::optional<ScreenUpdateFields> read_screen_update_fields(std::span<const std::uint8_t> payload);

}  // namespace varnel::protocol
