// SLPv2 (RFC 2608) Service Requests and Service Replies, both ways; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

inline constexpr std::uint8_t SLP_VERSION = 2;
inline constexpr std::uint8_t SLP_SRVRQST = 1;
inline constexpr std::uint8_t SLP_SRVRPLY = 2;
inline constexpr std::uint8_t SLP_ATTRRQST = 6;
inline constexpr std::uint8_t SLP_ATTRRPLY = 7;
inline constexpr std::uint16_t SLP_FLAG_OVERFLOW = 0x8000;
inline constexpr std::uint16_t SLP_FLAG_FRESH = 0x4000;
inline constexpr std::uint16_t SLP_FLAG_MULTICAST = 0x2000;
inline constexpr std::size_t SLP_HEADER_BYTES = 14;  // up to the language tag itself

struct SlpRequest {
    std::uint16_t xid = 0;
    bool multicast = false;
    std::string language = "en";
    std::vector<std::string> previous_responders;  // dotted addresses
    std::string service_type;                      // "service:rconsole.novell"
    std::string scopes = "DEFAULT";
};

// The XID in a datagram's header, so that one socket can wait for several answers at once; none
// when the datagram is shorter than the header and its language tag. Nothing else is checked: the parser does that.
std::optional<std::uint16_t> slp_message_xid(std::span<const std::uint8_t> datagram);

// Empty when a field does not fit its 16-bit length or the whole message does not fit max_bytes.
std::vector<std::uint8_t> slp_build_request(const SlpRequest& request, std::size_t max_bytes);

enum class SlpReplyStatus {
    ok,
    truncated,        // a length points past the datagram, or the datagram is short
    bad_length,       // the header's length disagrees with the datagram
    not_a_reply,      // other version or function
    other_xid,
    error_code,       // a well-formed reply carrying a non-zero error code
};

struct SlpReply {
    SlpReplyStatus status = SlpReplyStatus::truncated;
    std::uint16_t error_code = 0;
    bool overflow = false;          // the sender left out what did not fit the datagram
    std::vector<std::string> urls;  // exactly as carried; lifetimes dropped
};

// Reads one datagram. Every length is checked against the bytes before use; authentication
// blocks are skipped by their own lengths. URLs are only reported with status ok.
SlpReply slp_parse_reply(std::span<const std::uint8_t> datagram, std::uint16_t expected_xid);

// The answering side, for a service agent or a directory agent.

struct SlpParsedRequest {
    std::uint16_t xid = 0;
    std::uint16_t flags = 0;
    std::string language;
    std::string previous_responders;  // comma-separated, as carried
    std::string service_type;
    std::string scopes;
    std::string predicate;
};

// Reads one datagram as a Service Request; empty when it is anything else or does not parse.
// Every length is checked against the bytes before use.
std::optional<SlpParsedRequest> slp_parse_request(std::span<const std::uint8_t> datagram);

struct SlpReplyToSend {
    std::uint16_t xid = 0;
    std::string language = "en";
    std::uint16_t error_code = 0;
    std::uint16_t lifetime_s = 0xFFFF;
    std::vector<std::string> urls;
};

// A Service Reply holding as many whole URL entries as fit max_bytes; when some are left out the
// overflow flag is set, so that the asker knows the list is cut. Empty when not even the header
// fits, or a URL or the language tag is longer than its 16-bit length.
std::vector<std::uint8_t> slp_build_reply(const SlpReplyToSend& reply, std::size_t max_bytes);

// Attribute Requests and Replies (RFC 2608 section 10.3, 10.4) for one service URL: what a
// Service Reply cannot carry, such as whether the server offers TLS.

struct SlpAttributeRequest {
    std::uint16_t xid = 0;
    std::uint16_t flags = 0;  // SLP_FLAG_MULTICAST when sent to the group
    std::string language = "en";
    std::string previous_responders;  // comma-separated
    std::string url;
    std::string scopes = "DEFAULT";
};

// Empty when a field does not fit its 16-bit length or the message does not fit max_bytes.
std::vector<std::uint8_t> slp_build_attribute_request(const SlpAttributeRequest& request, std::size_t max_bytes);
// Reads one datagram as an Attribute Request; empty when it is anything else or does not parse.
// The tag list and SPI are read past: this side answers with every attribute, unsigned.
std::optional<SlpAttributeRequest> slp_parse_attribute_request(std::span<const std::uint8_t> datagram);

struct SlpAttributeReply {
    SlpReplyStatus status = SlpReplyStatus::truncated;
    std::uint16_t error_code = 0;
    std::string attributes;  // "(tag=value),(tag=value)", as carried
};

// Every length is checked against the bytes before use; attributes only with status ok.
SlpAttributeReply slp_parse_attribute_reply(std::span<const std::uint8_t> datagram, std::uint16_t expected_xid);
// Empty when the attribute list or the language tag does not fit the reply in max_bytes.
std::vector<std::uint8_t> slp_build_attribute_reply(std::uint16_t xid, std::string_view language,
                                                    std::uint16_t error_code, std::string_view attributes,
                                                    std::size_t max_bytes);

// The value of one attribute ("tls" in "(tls=1),(x=y)"), tags compared without case; none when
// the list does not hold it.
std::optional<std::string> slp_attribute_value(std::string_view attributes, std::string_view tag);

}  // namespace varnel::platform
