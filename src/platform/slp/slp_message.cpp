// Byte layouts of the SLPv2 header, Service Request and Service Reply (RFC 2608 sections 8, 4.3).
#include "platform/slp/slp_message.h"

namespace varnel::platform {
namespace {

// Turns SLPv2 messages into bytes and back, with no sockets involved. The build functions append
// fields to a Writer in network byte order, then return either the finished message or an empty
// vector when something does not fit. The parse functions pull fields through a Reader in wire
// order, so the sequence of reads is the layout itself. Both helpers keep a sticky flag (fits,
// failed) that lets a run of fields be handled without a test after each one, provided the flag is
// looked at before the result is used.
struct Writer {
    std::vector<std::uint8_t> bytes;
    bool fits = true;

    void u8(std::uint8_t value) { bytes.push_back(value); }
    // High byte first, so 0x1234 goes out as 0x12, 0x34. The cast in the second call drops the
    // upper half.
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value));
    }
    void u24(std::uint32_t value) {
        u8(static_cast<std::uint8_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }
    void text(std::string_view value) {
        // A longer text would have its length cut to 16 bits, 0x10000 being written as 0. The
        // bytes are still appended, so whoever uses the Writer has to look at fits before sending
        // them.
        if (value.size() > 0xFFFF) fits = false;
        u16(static_cast<std::uint16_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
    }
};

// Bounded reads: any read past the end marks the reader failed and yields zeros.
struct Reader {
    std::span<const std::uint8_t> data;
    std::size_t at = 0;
    bool failed = false;

    // The subtraction cannot wrap, because at only moves forward after this test has passed and so
    // stays within data.size(). Comparing at + count with the size instead could overflow for a
    // huge count.
    bool has(std::size_t count) const { return !failed && data.size() - at >= count; }
    std::uint32_t number(std::size_t count) {
        if (!has(count)) {
            failed = true;
            return 0;
        }
        std::uint32_t value = 0;
        // Big-endian: bytes 0x02, 0x01 give 2 << 8 | 1 = 513. Callers ask for at most three bytes,
        // which fits 32 bits.
        for (std::size_t i = 0; i < count; ++i) value = value << 8 | data[at++];
        return value;
    }
    // The view points into the datagram and is valid only as long as that buffer, so results that
    // outlive the parse are copied into strings.
    std::string_view bytes(std::size_t count) {
        if (!has(count)) {
            failed = true;
            return {};
        }
        std::string_view view(reinterpret_cast<const char*>(data.data() + at), count);
        at += count;
        return view;
    }
    void skip(std::size_t count) { bytes(count); }
};

std::string join_responders(const std::vector<std::string>& responders) {
    std::string list;
    for (const std::string& address : responders) {
        if (!list.empty()) list += ',';
        list += address;
    }
    return list;
}

// An authentication block's length covers its descriptor and length fields as well.
bool skip_auth_block(Reader& reader) {
    reader.skip(2);
    const std::uint32_t length = reader.number(2);
    // The four bytes already read count towards the length, so a smaller value would make length -
    // 4 wrap to a huge skip. A length of 10 leaves 6 bytes to pass over.
    if (reader.failed || length < 4) return false;
    reader.skip(length - 4);
    return !reader.failed;
}

// Leaves the reader just behind the entry, where the next one starts, so the authentication blocks
// must be walked even though their content is dropped.
std::optional<std::string> read_url_entry(Reader& reader) {
    reader.skip(1 + 2);  // reserved, lifetime
    const std::uint32_t url_length = reader.number(2);
    const std::string_view url = reader.bytes(url_length);
    const std::uint32_t auth_count = reader.number(1);
    for (std::uint32_t i = 0; i < auth_count && !reader.failed; ++i) {
        if (!skip_auth_block(reader)) return std::nullopt;
    }
    if (reader.failed) return std::nullopt;
    return std::string(url);
}

// The header up to and including the language tag; the function is the caller's to check.
struct Header {
    std::uint32_t version = 0, function = 0, length = 0, flags = 0, extension_offset = 0, xid = 0;
    std::string language;
};

// Does no checks itself. After a failed read the remaining fields come out as zero or empty, so
// callers test reader.failed before trusting any of them.
Header read_header(Reader& reader) {
    Header header;
    header.version = reader.number(1);
    header.function = reader.number(1);
    header.length = reader.number(3);
    header.flags = reader.number(2);
    header.extension_offset = reader.number(3);
    header.xid = reader.number(2);
    header.language = std::string(reader.bytes(reader.number(2)));
    return header;
}

// Joins a finished body to its header. The body is built first because the header carries the
// length of the whole message.
std::vector<std::uint8_t> with_header(std::uint8_t function, std::uint16_t flags, std::uint16_t xid,
                                      std::string_view language, const Writer& body, std::size_t max_bytes) {
    Writer message;
    message.u8(SLP_VERSION);
    message.u8(function);
    // SLP_HEADER_BYTES already counts the two length bytes that text() writes before the language.
    // With "en" and a 12-byte body the total is 14 + 2 + 12 = 28.
    const std::size_t total = SLP_HEADER_BYTES + language.size() + body.bytes.size();
    message.u24(static_cast<std::uint32_t>(total));
    message.u16(flags);
    message.u24(0);  // no extensions
    message.u16(xid);
    message.text(language);
    message.bytes.insert(message.bytes.end(), body.bytes.begin(), body.bytes.end());
    // The last test guards the 24-bit length field, which u24 would otherwise cut silently when
    // max_bytes allows more.
    if (!body.fits || !message.fits || total > max_bytes || total > 0xFFFFFF) return {};
    return message.bytes;
}

}  // namespace

std::optional<std::uint16_t> slp_message_xid(std::span<const std::uint8_t> datagram) {
    Reader reader{datagram};
    const Header header = read_header(reader);
    if (reader.failed) return std::nullopt;
    return static_cast<std::uint16_t>(header.xid);
}

std::vector<std::uint8_t> slp_build_attribute_request(const SlpAttributeRequest& request, std::size_t max_bytes) {
    Writer body;
    body.text(request.previous_responders);
    body.text(request.url);
    body.text(request.scopes);
    body.text("");  // no tags: every attribute
    body.text("");  // no SPI
    return with_header(SLP_ATTRRQST, request.flags, request.xid, request.language, body, max_bytes);
}

std::optional<SlpAttributeRequest> slp_parse_attribute_request(std::span<const std::uint8_t> datagram) {
    Reader reader{datagram};
    const Header header = read_header(reader);
    if (reader.failed || header.version != SLP_VERSION || header.function != SLP_ATTRRQST) return std::nullopt;
    // Exact equality turns away both a cut datagram and one with trailing bytes. The extension
    // offset is only bounded; extensions are not read.
    if (header.length != datagram.size() || header.extension_offset > header.length) return std::nullopt;
    auto text = [&reader] { return std::string(reader.bytes(reader.number(2))); };
    SlpAttributeRequest request;
    request.xid = static_cast<std::uint16_t>(header.xid);
    request.flags = static_cast<std::uint16_t>(header.flags);
    request.language = header.language;
    request.previous_responders = text();
    request.url = text();
    request.scopes = text();
    // The result is unused, but the call must stay: it moves the reader on and fails the parse
    // when the field is missing or cut.
    text();  // tags
    text();  // SPI
    if (reader.failed) return std::nullopt;
    return request;
}

// Status starts as truncated, so each bare return of reply reports that. The checks run from the
// general to the specific: kind of message, length, XID, then error code.
SlpAttributeReply slp_parse_attribute_reply(std::span<const std::uint8_t> datagram, std::uint16_t expected_xid) {
    SlpAttributeReply reply;
    Reader reader{datagram};
    const Header header = read_header(reader);
    if (reader.failed) return reply;
    if (header.version != SLP_VERSION || header.function != SLP_ATTRRPLY) {
        reply.status = SlpReplyStatus::not_a_reply;
        return reply;
    }
    if (header.length != datagram.size() || header.extension_offset > header.length) {
        // A header claiming 100 bytes in a 60-byte datagram is truncated; one claiming 40 is
        // bad_length, as is an extension offset beyond a matching length.
        reply.status = header.length > datagram.size() ? SlpReplyStatus::truncated : SlpReplyStatus::bad_length;
        return reply;
    }
    if (header.xid != expected_xid) {
        reply.status = SlpReplyStatus::other_xid;
        return reply;
    }
    reply.error_code = static_cast<std::uint16_t>(reader.number(2));
    const std::string_view attributes = reader.bytes(reader.number(2));
    if (reader.failed) return reply;
    if (reply.error_code != 0) {
        reply.status = SlpReplyStatus::error_code;
        return reply;
    }
    reply.attributes = std::string(attributes);
    reply.status = SlpReplyStatus::ok;
    return reply;
}

std::vector<std::uint8_t> slp_build_attribute_reply(std::uint16_t xid, std::string_view language,
                                                    std::uint16_t error_code, std::string_view attributes,
                                                    std::size_t max_bytes) {
    Writer body;
    body.u16(error_code);
    body.text(attributes);
    body.u8(0);  // no authentication blocks
    return with_header(SLP_ATTRRPLY, 0, xid, language, body, max_bytes);
}

// Walks the parenthesised pairs from left to right and returns the first match. In "(tls=1),(x=y)"
// the first pair is "tls=1"; when looking for "x" the search resumes at index 7 and finds the next
// one at 8.
std::optional<std::string> slp_attribute_value(std::string_view attributes, std::string_view tag) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Folds ASCII letters only, so the result does not depend on the process locale.
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i])) return false;
        }
        return true;
    };
    for (std::size_t at = 0; at < attributes.size();) {
        const std::size_t open = attributes.find('(', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = attributes.find(')', open);
        if (close == std::string_view::npos) break;
        const std::string_view pair = attributes.substr(open + 1, close - open - 1);
        const std::size_t equals = pair.find('=');
        // Items without an equals sign are passed over. The split is at the first one, so a value
        // may itself contain '='.
        if (equals != std::string_view::npos && same(pair.substr(0, equals), tag)) {
            return std::string(pair.substr(equals + 1));
        }
        at = close + 1;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> slp_build_request(const SlpRequest& request, std::size_t max_bytes) {
    Writer body;
    body.text(join_responders(request.previous_responders));
    body.text(request.service_type);
    body.text(request.scopes);
    body.text("");  // no predicate
    body.text("");  // no SPI: replies need no authentication

    Writer message;
    message.u8(SLP_VERSION);
    message.u8(SLP_SRVRQST);
    const std::size_t total = SLP_HEADER_BYTES + request.language.size() + body.bytes.size();
    message.u24(static_cast<std::uint32_t>(total));
    message.u16(request.multicast ? SLP_FLAG_MULTICAST : 0);
    message.u24(0);  // no extensions
    message.u16(request.xid);
    message.text(request.language);
    message.bytes.insert(message.bytes.end(), body.bytes.begin(), body.bytes.end());
    if (!body.fits || !message.fits || total > max_bytes || total > 0xFFFFFF) return {};
    return message.bytes;
}

SlpReply slp_parse_reply(std::span<const std::uint8_t> datagram, std::uint16_t expected_xid) {
    SlpReply reply;
    Reader reader{datagram};
    const std::uint32_t version = reader.number(1);
    const std::uint32_t function = reader.number(1);
    const std::uint32_t length = reader.number(3);
    const std::uint32_t flags = reader.number(2);
    const std::uint32_t extension_offset = reader.number(3);
    const std::uint32_t xid = reader.number(2);
    const std::uint32_t language_length = reader.number(2);
    reader.skip(language_length);
    if (reader.failed) return reply;
    // Set before the remaining checks, so overflow can be true with a status other than ok.
    reply.overflow = (flags & SLP_FLAG_OVERFLOW) != 0;
    if (version != SLP_VERSION || function != SLP_SRVRPLY) {
        reply.status = SlpReplyStatus::not_a_reply;
        return reply;
    }
    if (length != datagram.size() || extension_offset > length) {
        reply.status = length > datagram.size() ? SlpReplyStatus::truncated
                                                : SlpReplyStatus::bad_length;
        return reply;
    }
    if (xid != expected_xid) {
        reply.status = SlpReplyStatus::other_xid;
        return reply;
    }
    reply.error_code = static_cast<std::uint16_t>(reader.number(2));
    if (reader.failed) return reply;
    // Tested before the URL count is read, so an error reply may end right after its code.
    if (reply.error_code != 0) {
        reply.status = SlpReplyStatus::error_code;
        return reply;
    }
    const std::uint32_t url_count = reader.number(2);
    // Collected aside and moved into the reply only once every entry has parsed, so a broken entry
    // leaves reply.urls empty.
    std::vector<std::string> urls;
    for (std::uint32_t i = 0; i < url_count; ++i) {
        std::optional<std::string> url = read_url_entry(reader);
        // Also bounds the loop: a count of 65535 in a short datagram ends at the first entry that
        // runs past the data.
        if (!url) return reply;
        urls.push_back(std::move(*url));
    }
    // Needed for a missing count, which reads as 0 and skips the loop. A real count of 0 gives ok
    // with no URLs.
    if (reader.failed) return reply;
    reply.urls = std::move(urls);
    reply.status = SlpReplyStatus::ok;
    return reply;
}

std::optional<SlpParsedRequest> slp_parse_request(std::span<const std::uint8_t> datagram) {
    Reader reader{datagram};
    const std::uint32_t version = reader.number(1);
    const std::uint32_t function = reader.number(1);
    const std::uint32_t length = reader.number(3);
    SlpParsedRequest request;
    request.flags = static_cast<std::uint16_t>(reader.number(2));
    const std::uint32_t extension_offset = reader.number(3);
    request.xid = static_cast<std::uint16_t>(reader.number(2));
    auto text = [&reader] { return std::string(reader.bytes(reader.number(2))); };
    request.language = text();
    if (reader.failed || version != SLP_VERSION || function != SLP_SRVRQST) return std::nullopt;
    if (length != datagram.size() || extension_offset > length) return std::nullopt;
    request.previous_responders = text();
    request.service_type = text();
    request.scopes = text();
    request.predicate = text();
    text();  // SPI: this side signs nothing
    if (reader.failed) return std::nullopt;
    return request;
}

std::vector<std::uint8_t> slp_build_reply(const SlpReplyToSend& reply, std::size_t max_bytes) {
    // Texts are measured up front here because the fits flags of the two Writers are not consulted
    // at the end.
    if (reply.language.size() > 0xFFFF) return {};
    const std::size_t header_bytes = SLP_HEADER_BYTES + reply.language.size();
    Writer entries;
    std::uint16_t included = 0;
    bool overflow = false;
    for (const std::string& url : reply.urls) {
        if (url.size() > 0xFFFF) return {};
        // Reserved byte, lifetime, URL length, the URL and the authentication count: 6 bytes plus
        // the URL.
        const std::size_t entry_bytes = 1 + 2 + 2 + url.size() + 1;
        // The 4 stands for the error code and URL count. With "en", max_bytes 100 and 30-byte
        // URLs, the fixed part is 20 and each entry 36, so two fit (92) and the third (128) sets
        // overflow. The 0xFFFF test keeps the 16-bit count from wrapping.
        if (header_bytes + 4 + entries.bytes.size() + entry_bytes > max_bytes || included == 0xFFFF) {
            overflow = true;
            // Stops at the first entry that does not fit, even if a later one is shorter, so the
            // reply holds an unbroken start of the list.
            break;
        }
        entries.u8(0);  // reserved
        entries.u16(reply.lifetime_s);
        entries.text(url);
        entries.u8(0);  // no authentication blocks
        ++included;
    }
    const std::size_t total = header_bytes + 4 + entries.bytes.size();
    // Catches a max_bytes too small even for a reply without URLs, which the loop does not test
    // when the list is empty.
    if (total > max_bytes) return {};

    Writer message;
    message.u8(SLP_VERSION);
    message.u8(SLP_SRVRPLY);
    message.u24(static_cast<std::uint32_t>(total));
    message.u16(overflow ? SLP_FLAG_OVERFLOW : 0);
    message.u24(0);
    message.u16(reply.xid);
    message.text(reply.language);
    message.u16(reply.error_code);
    message.u16(included);
    message.bytes.insert(message.bytes.end(), entries.bytes.begin(), entries.bytes.end());
    return message.bytes;
}

}  // namespace varnel::platform
