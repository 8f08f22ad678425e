// SLPv2 Service Requests byte for byte, and Service Replies good and bad as tables of datagrams.
#include "platform/slp/slp_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks SLPv2 messages in both directions. Requests are compared with bytes laid out by hand, and
// replies come from ReplyBuilder, which can spoil a single field, so the reply parser is not
// tested only against the program's own builder. The answering tests then join the two sides: what
// one builds, the other must read back. Numbers go high byte first and each text follows its
// 16-bit length, which append_text writes for the tests.
void append_text(Bytes& bytes, const std::string& text) {
    bytes.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

TEST(SlpRequest, MulticastRequestCarriesFlagXidAndPreviousResponders) {
    SlpRequest request;
    request.xid = 0x1234;
    request.multicast = true;
    request.previous_responders = {"10.0.0.1", "10.0.0.2"};
    request.service_type = "service:rconsole.novell";
    // The fixed 12 bytes: version 2, function 1, a three-byte length still at zero, two bytes of
    // flags with multicast as 0x20, three bytes for an extension offset and the XID.
    Bytes expected = {2, 1, 0, 0, 0, 0x20, 0, 0, 0, 0, 0x12, 0x34};
    append_text(expected, "en");
    append_text(expected, "10.0.0.1,10.0.0.2");
    append_text(expected, "service:rconsole.novell");
    append_text(expected, "DEFAULT");
    // The last two fields are empty, but each still takes its two length bytes.
    append_text(expected, "");
    append_text(expected, "");
    // The length counts the whole message, so it is filled in last. It is 73 here, which fits the
    // lowest of the three length bytes.
    expected[4] = static_cast<std::uint8_t>(expected.size());
    EXPECT_EQ(slp_build_request(request, 1400), expected);

    request.multicast = false;
    EXPECT_EQ(slp_build_request(request, 1400)[5], 0);
    // One byte too little room gives no message at all, not a shortened one.
    EXPECT_TRUE(slp_build_request(request, expected.size() - 1).empty());
}

// A reply datagram: header with the given length fix-up, then the body.
struct ReplyBuilder {
    // What follows the header and the language tag; bytes() puts those in front.
    Bytes body;
    std::uint16_t xid = 7;
    std::uint8_t function = SLP_SRVRPLY;
    // Added to the true length in the header only, so the header can lie while the datagram keeps
    // its size.
    int length_delta = 0;

    ReplyBuilder& u8(std::uint8_t v) { body.push_back(v); return *this; }
    ReplyBuilder& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    ReplyBuilder& text(const std::string& t) { append_text(body, t); return *this; }
    // One URL entry: a reserved byte, a lifetime of 60, the text and the number of authentication
    // blocks. Blocks announced in auths must be appended by the caller straight afterwards.
    ReplyBuilder& url(const std::string& u, std::uint8_t auths = 0) {
        return u8(0).u16(60).text(u).u8(auths);
    }
    // The declared length includes the block's own 4 bytes of fields, so a truthful block declares
    // actual_extra + 4; other values make a broken one.
    ReplyBuilder& auth_block(std::uint16_t declared_length, std::size_t actual_extra) {
        u16(2).u16(declared_length);
        body.insert(body.end(), actual_extra, 0xAA);
        return *this;
    }
    Bytes bytes() const {
        Bytes out = {2, function, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(xid >> 8),
                     static_cast<std::uint8_t>(xid)};
        append_text(out, "en");
        out.insert(out.end(), body.begin(), body.end());
        // A negative delta wraps in the unsigned sum and still comes out right: -1 gives one less
        // than the size.
        const std::size_t length = out.size() + length_delta;
        out[3] = static_cast<std::uint8_t>(length >> 8);
        out[4] = static_cast<std::uint8_t>(length);
        return out;
    }
};

// Error code 0 and a count of 2, then the two entries. Tests spoil a copy of this reply, so each
// failure has one cause.
ReplyBuilder two_urls() {
    ReplyBuilder reply;
    reply.u16(0).u16(2).url("service:rconsole.novell://10.0.0.5:2034;SRV1")
        .url("service:rconsole.novell://10.0.0.6:2034/SRV2");
    return reply;
}

// Leaves the header length as it was, so a shortened datagram disagrees with its header unless the
// caller corrects it.
Bytes cut(Bytes bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
}

struct ReplyCase {
    const char* description;
    Bytes datagram;
    SlpReplyStatus status;
    std::vector<std::string> urls;
};

std::vector<ReplyCase> reply_cases() {
    const std::vector<std::string> both = {"service:rconsole.novell://10.0.0.5:2034;SRV1",
                                           "service:rconsole.novell://10.0.0.6:2034/SRV2"};
    ReplyBuilder other_xid = two_urls();
    other_xid.xid = 8;
    ReplyBuilder request = two_urls();
    request.function = SLP_SRVRQST;
    ReplyBuilder long_header = two_urls();
    // Claiming one byte more than arrived reads as truncated; claiming one less, as below, is a
    // bad length.
    long_header.length_delta = 1;
    ReplyBuilder short_header = two_urls();
    short_header.length_delta = -1;
    ReplyBuilder with_auth;
    // Both blocks are truthful, 10 = 4 + 6 and 4 = 4 + 0. "b" is found only if each is stepped
    // over by exactly its declared length.
    with_auth.u16(0).u16(2).url("a", 2).auth_block(10, 6).auth_block(4, 0).url("b");
    ReplyBuilder auth_past_end;
    // Declares 40 bytes where only 10 are present.
    auth_past_end.u16(0).u16(1).url("a", 1).auth_block(40, 6);
    ReplyBuilder auth_too_short;
    // A length of 3 is less than the 4 bytes already read, so stepping by it would end inside the
    // block itself.
    auth_too_short.u16(0).u16(1).url("a", 1).auth_block(3, 0);
    ReplyBuilder more_urls_than_bytes;
    more_urls_than_bytes.u16(0).u16(3).url("a").url("b");
    ReplyBuilder url_past_end;
    // Written field by field because url() would give a true length: 200 is declared and only 2
    // bytes follow.
    url_past_end.u16(0).u16(1).u8(0).u16(60).u16(200).u8('x').u8(0);
    ReplyBuilder error;
    error.u16(4);  // error replies may stop after the code
    ReplyBuilder empty;
    empty.u16(0).u16(0);
    const Bytes good = two_urls().bytes();
    return {
        {"two URL entries, lifetimes dropped", good, SlpReplyStatus::ok, both},
        {"no URL entries", empty.bytes(), SlpReplyStatus::ok, {}},
        {"authentication blocks skipped by their lengths", with_auth.bytes(),
         SlpReplyStatus::ok, {"a", "b"}},
        {"another XID", other_xid.bytes(), SlpReplyStatus::other_xid, {}},
        {"not a reply", request.bytes(), SlpReplyStatus::not_a_reply, {}},
        {"error code", error.bytes(), SlpReplyStatus::error_code, {}},
        {"header length beyond the datagram", long_header.bytes(), SlpReplyStatus::truncated, {}},
        {"header length short of the datagram", short_header.bytes(),
         SlpReplyStatus::bad_length, {}},
        {"datagram cut inside the header", cut(good, 9), SlpReplyStatus::truncated, {}},
        {"empty datagram", {}, SlpReplyStatus::truncated, {}},
        {"more URL entries announced than present", more_urls_than_bytes.bytes(),
         SlpReplyStatus::truncated, {}},
        {"URL length past the end", url_past_end.bytes(), SlpReplyStatus::truncated, {}},
        {"authentication block past the end", auth_past_end.bytes(), SlpReplyStatus::truncated, {}},
        {"authentication block shorter than its own fields", auth_too_short.bytes(),
         SlpReplyStatus::truncated, {}},
    };
}

TEST(SlpReply, DatagramsAreReadOnlyWithinTheirLengths) {
    for (const ReplyCase& c : reply_cases()) {
        SCOPED_TRACE(c.description);
        // 7 is the XID that ReplyBuilder uses unless a case changes it.
        const SlpReply reply = slp_parse_reply(c.datagram, 7);
        EXPECT_EQ(reply.status, c.status);
        // A failed reply gives no URLs, even if some were read first: with three announced and two
        // present, "a" and "b" are not returned.
        EXPECT_EQ(reply.urls, c.urls);
    }
}

TEST(SlpReply, EveryCutOfAGoodReplyIsRefused) {
    const Bytes good = two_urls().bytes();
    for (std::size_t keep = 0; keep < good.size(); ++keep) {
        Bytes shorter = cut(good, keep);
        // Even with the header length fixed up to match, the body no longer holds its entries.
        if (keep >= 5) shorter[4] = static_cast<std::uint8_t>(keep);
        EXPECT_NE(slp_parse_reply(shorter, 7).status, SlpReplyStatus::ok) << "kept " << keep;
    }
}

// The answering side: what the user agent builds, the agent reads back; what the agent builds, the
// user agent reads back.
TEST(SlpAnswering, RequestRoundTripsAndBrokenRequestsAreRefused) {
    SlpRequest request;
    request.xid = 0xBEEF;
    request.multicast = true;
    request.previous_responders = {"127.0.0.2", "127.0.0.3"};
    request.service_type = "service:rconsole.novell";
    const Bytes good = slp_build_request(request, 1400);
    const auto parsed = slp_parse_request(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->xid, 0xBEEF);
    EXPECT_EQ(parsed->flags, SLP_FLAG_MULTICAST);
    EXPECT_EQ(parsed->language, "en");
    EXPECT_EQ(parsed->previous_responders, "127.0.0.2,127.0.0.3");
    EXPECT_EQ(parsed->service_type, "service:rconsole.novell");
    EXPECT_EQ(parsed->scopes, "DEFAULT");
    EXPECT_EQ(parsed->predicate, "");

    for (std::size_t keep = 0; keep < good.size(); ++keep) {
        Bytes shorter = cut(good, keep);
        // Byte 4 exists only from 5 bytes on. With the length corrected, the parser has to notice
        // the missing fields themselves, not just a wrong header.
        if (keep >= 5) shorter[4] = static_cast<std::uint8_t>(keep);
        EXPECT_FALSE(slp_parse_request(shorter)) << "kept " << keep;
    }
    Bytes reply = two_urls().bytes();
    EXPECT_FALSE(slp_parse_request(reply)) << "a reply is not a request";
    Bytes longer = good;
    // The header still gives the old length, now one byte short of the datagram.
    longer.push_back(0);
    EXPECT_FALSE(slp_parse_request(longer)) << "the header length must match the datagram";
}

TEST(SlpAnswering, ReplyHoldsWholeEntriesAndFlagsWhatDidNotFit) {
    SlpReplyToSend answer;
    answer.xid = 7;
    answer.urls = {"service:rconsole.novell://10.0.0.5:2034;SRV1",
                   "service:rconsole.novell://10.0.0.6:2034/SRV2"};
    const Bytes whole = slp_build_reply(answer, 1400);
    EXPECT_EQ(slp_parse_reply(whole, 7).urls, answer.urls);
    EXPECT_EQ(whole[5], 0) << "no overflow flag";

    // One byte short of the whole reply: the second entry is left out and the reply says so.
    const Bytes cut_reply = slp_build_reply(answer, whole.size() - 1);
    // A reply that lost an entry is still well formed: the status is ok, and only the overflow
    // flag tells the reader that there was more.
    const SlpReply read = slp_parse_reply(cut_reply, 7);
    EXPECT_EQ(read.status, SlpReplyStatus::ok);
    EXPECT_EQ(read.urls, std::vector<std::string>{answer.urls[0]});
    EXPECT_TRUE(read.overflow);
    EXPECT_FALSE(slp_parse_reply(whole, 7).overflow);

    answer.error_code = 4;
    answer.urls.clear();
    EXPECT_EQ(slp_parse_reply(slp_build_reply(answer, 1400), 7).status, SlpReplyStatus::error_code);
    // 10 bytes cannot hold even the fixed 12 of the header, so nothing is built.
    EXPECT_TRUE(slp_build_reply(answer, 10).empty()) << "not even the header fits";
}

}  // namespace
}  // namespace varnel::platform
