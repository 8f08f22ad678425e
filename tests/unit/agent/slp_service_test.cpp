// Which Service Requests the agent answers, and with what, as a table of requests.
#include "agent/server/slp_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/slp/slp_message.h"

namespace varnel::agent {
namespace {

using platform::SlpReplyStatus;

// The rows depend on these values: the URL is what a good answer carries, the address is what a
// previous-responder list is searched for, and the last field is the attribute list.
const SlpAnnouncement ANNOUNCEMENT{"service:rconsole.novell://127.0.0.1:2034;SRV", "127.0.0.1", "(tls=1)"};

// no_urls is a successful reply with an empty list, which differs from silence, where no datagram
// is sent at all.
enum class Expect { silence, url, no_urls, scope_error };

struct RequestCase {
    const char* description;
    const char* service_type;
    const char* scopes;
    bool multicast;
    std::vector<std::string> previous_responders;
    Expect expect;
    bool sent_to_group = false;  // arrived on the multicast group's socket
};

const RequestCase request_cases[] = {
    {"unicast, our service", "service:rconsole.novell", "DEFAULT", false, {}, Expect::url},
    {"service type in other case", "SERVICE:RConsole.Novell", "default", false, {}, Expect::url},
    {"multicast, our service", "service:rconsole.novell", "DEFAULT", true, {"10.0.0.9"}, Expect::url},
    {"one of several scopes", "service:rconsole.novell", "LAB, default", false, {}, Expect::url},
    {"no scope means the default", "service:rconsole.novell", "", false, {}, Expect::url},
    {"unicast, another service", "service:printer", "DEFAULT", false, {}, Expect::no_urls},
    {"multicast, another service", "service:printer", "DEFAULT", true, {}, Expect::silence},
    {"unicast, other scopes", "service:rconsole.novell", "LAB", false, {}, Expect::scope_error},
    {"multicast, other scopes", "service:rconsole.novell", "LAB", true, {}, Expect::silence},
    {"already answered this search", "service:rconsole.novell", "DEFAULT", true,
     {"10.0.0.9", "127.0.0.1"}, Expect::silence},
    // A request that reached the group is multicast even when its flag says otherwise: a
    // service agent must never answer the group with an error or an empty list.
    {"to the group, our service", "service:rconsole.novell", "DEFAULT", false, {}, Expect::url, true},
    {"to the group without the flag, another service", "service:printer", "DEFAULT", false, {},
     Expect::silence, true},
    {"to the group without the flag, other scopes", "service:rconsole.novell", "LAB", false, {},
     Expect::silence, true},
    {"to the group, already answered", "service:rconsole.novell", "DEFAULT", true, {"127.0.0.1"},
     Expect::silence, true},
};

TEST(SlpService, AnswersOnlyWhatItShould) {
    for (const RequestCase& c : request_cases) {
        SCOPED_TRACE(c.description);
        platform::SlpRequest request;
        request.xid = 0x4242;
        // A language other than English, so that an answer with a fixed "en" would fail the echo
        // check below.
        request.language = "de";
        request.service_type = c.service_type;
        request.scopes = c.scopes;
        request.multicast = c.multicast;
        request.previous_responders = c.previous_responders;
        // The request is turned into wire bytes first, so the agent's own parsing is tested along
        // with its decision.
        const auto answer =
            answer_service_request(platform::slp_build_request(request, 1400), ANNOUNCEMENT, c.sent_to_group);
        // Silent rows end here, because the checks below read bytes out of the answer.
        if (c.expect == Expect::silence) {
            EXPECT_TRUE(answer.empty());
            continue;
        }
        ASSERT_FALSE(answer.empty());
        // In SLP version 2 the fixed part of the header, including the two-byte length of the
        // language tag, takes 14 bytes; a two-letter tag therefore fills bytes 14 and 15.
        EXPECT_EQ(std::string(answer.begin() + 14, answer.begin() + 16), "de") << "language echoed";
        // Parsed with the request's xid, since a client matches replies to its requests by that
        // number.
        const auto reply = platform::slp_parse_reply(answer, 0x4242);
        switch (c.expect) {
        case Expect::url:
            EXPECT_EQ(reply.status, SlpReplyStatus::ok);
            EXPECT_EQ(reply.urls, std::vector<std::string>{ANNOUNCEMENT.url});
            break;
        case Expect::no_urls:
            EXPECT_EQ(reply.status, SlpReplyStatus::ok);
            EXPECT_TRUE(reply.urls.empty());
            break;
        // Only scope_error gets this far, as silence has already left the loop. Code 4 is the
        // protocol's answer for scopes the agent does not serve.
        default:
            EXPECT_EQ(reply.status, SlpReplyStatus::error_code);
            EXPECT_EQ(reply.error_code, 4);
        }
    }
}

TEST(SlpService, AnythingButAServiceRequestGetsNoAnswer) {
    platform::SlpReplyToSend reply;
    reply.urls = {ANNOUNCEMENT.url};
    // From nothing at all to a well-formed message of the wrong kind. The five-byte one is cut
    // inside the header although its version, function and length fields agree with each other, so
    // checking the length field against the size is not enough. The built reply must be ignored
    // too, or two agents could answer each other.
    const std::vector<std::vector<std::uint8_t>> datagrams = {
        {}, {2}, {2, 1, 0, 0, 5}, platform::slp_build_reply(reply, 1400), std::vector<std::uint8_t>(600, 0xFF)};
    for (const auto& datagram : datagrams) {
        // Sent as unicast, where a proper request would always draw some reply, so silence here
        // comes from the datagram itself.
        EXPECT_TRUE(answer_service_request(datagram, ANNOUNCEMENT).empty()) << datagram.size() << " bytes";
    }
}

struct AttributeCase {
    const char* description;
    const char* url;
    const char* scopes;
    std::uint16_t flags;
    const char* previous_responders;
    // An engaged value, even an empty one, means a successful reply with that list. A row with
    // nullopt means silence only if error_code is 0; otherwise the error is expected.
    std::optional<std::string> attributes;  // none: no answer at all
    std::uint16_t error_code = 0;
};

// The attributes go with the announced URL only; like a Service Request, a multicast request
// never draws an empty list or an error.
TEST(SlpService, AttributeRequestsForOurUrlGetTheTlsAttribute) {
    // The bare service type is accepted in place of the full URL. The URL of another host draws an
    // empty list by unicast and nothing by multicast, and the agent's address among the previous
    // responders silences it as it does for Service Requests.
    const AttributeCase cases[] = {
        {"unicast, our URL", "service:rconsole.novell://127.0.0.1:2034;SRV", "DEFAULT", 0, "", "(tls=1)"},
        {"unicast, the service type", "service:rconsole.novell", "", 0, "", "(tls=1)"},
        {"unicast, another URL", "service:rconsole.novell://10.0.0.1:2034;X", "DEFAULT", 0, "", ""},
        {"unicast, other scopes", "service:rconsole.novell://127.0.0.1:2034;SRV", "LAB", 0, "", std::nullopt, 4},
        {"multicast, our URL", "service:rconsole.novell://127.0.0.1:2034;SRV", "DEFAULT",
         platform::SLP_FLAG_MULTICAST, "10.0.0.9", "(tls=1)"},
        {"multicast, another URL", "service:rconsole.novell://10.0.0.1:2034;X", "DEFAULT",
         platform::SLP_FLAG_MULTICAST, "", std::nullopt},
        {"multicast, already answered", "service:rconsole.novell://127.0.0.1:2034;SRV", "DEFAULT",
         platform::SLP_FLAG_MULTICAST, "127.0.0.1", std::nullopt},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.description);
        const platform::SlpAttributeRequest request{.xid = 0x5151, .flags = c.flags, .language = "de",
                                                    .previous_responders = c.previous_responders,
                                                    .url = c.url, .scopes = c.scopes};
        const auto answer = answer_attribute_request(platform::slp_build_attribute_request(request, 1400), ANNOUNCEMENT);
        // Parsed before the outcome is known, so the parser is also handed the empty answers; in
        // those rows its result is not looked at.
        const auto reply = platform::slp_parse_attribute_reply(answer, 0x5151);
        // The error code is tested first because the error row has no attributes either and would
        // otherwise be taken for a silent one.
        if (c.error_code != 0) {
            EXPECT_EQ(reply.status, SlpReplyStatus::error_code);
            EXPECT_EQ(reply.error_code, c.error_code);
        } else if (!c.attributes) {
            EXPECT_TRUE(answer.empty());
        } else {
            ASSERT_EQ(reply.status, SlpReplyStatus::ok);
            EXPECT_EQ(reply.attributes, *c.attributes);
        }
    }
    // A Service Request is not an Attribute Request, nor the other way round.
    platform::SlpRequest service_request;
    // The type is the agent's own, so only the kind of message can be the reason for the silence.
    service_request.service_type = "service:rconsole.novell";
    EXPECT_TRUE(answer_attribute_request(platform::slp_build_request(service_request, 1400), ANNOUNCEMENT).empty());
    // Likewise carries the announced URL, which would match if the message kind were not checked.
    const auto attribute_request = platform::slp_build_attribute_request({.url = ANNOUNCEMENT.url}, 1400);
    EXPECT_TRUE(answer_service_request(attribute_request, ANNOUNCEMENT).empty());
}

TEST(SlpService, AttributeValuesAreFoundByTagWithoutCase) {
    struct Case { const char* list; const char* tag; std::optional<std::string> value; };
    // The tag must match as a whole: in the third row "tlsx" comes first and has to be passed
    // over. An attribute without its closing bracket counts as absent, not as a value running to
    // the end of the list.
    const Case cases[] = {
        {"(tls=1)", "tls", "1"},
        {"(name=lab),(TLS=0)", "tls", "0"},
        {"(tlsx=1),(tls=1)", "tls", "1"},
        {"(name=lab)", "tls", std::nullopt},
        {"(tls=1", "tls", std::nullopt},
        {"", "tls", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Compares optionals, so a missing tag is told apart from a tag with an empty value.
        EXPECT_EQ(platform::slp_attribute_value(c.list, c.tag), c.value);
    }
}

TEST(SlpService, UrlCarriesAddressPortAndName) {
    // The address is a number with its first octet in the highest byte: 0x7F000001 gives
    // 127.0.0.1. The name follows the semicolon as it stands, its space unescaped.
    EXPECT_EQ(slp_service_url(0x7F000001, 2034, "Lab Server"),
              "service:rconsole.novell://127.0.0.1:2034;Lab Server");
}

}  // namespace
}  // namespace varnel::agent
