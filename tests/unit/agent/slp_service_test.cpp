// Which Service Requests the agent answers, and with what, as a table of requests.
#include "agent/server/slp_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/slp/slp_message.h"

namespace varnel::agent {
namespace {

using platform::SlpReplyStatus;

const SlpAnnouncement ANNOUNCEMENT{"service:rconsole.novell://127.0.0.1:2034;SRV", "127.0.0.1"};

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
        request.language = "de";
        request.service_type = c.service_type;
        request.scopes = c.scopes;
        request.multicast = c.multicast;
        request.previous_responders = c.previous_responders;
        const auto answer =
            answer_service_request(platform::slp_build_request(request, 1400), ANNOUNCEMENT, c.sent_to_group);
        if (c.expect == Expect::silence) {
            EXPECT_TRUE(answer.empty());
            continue;
        }
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(std::string(answer.begin() + 14, answer.begin() + 16), "de") << "language echoed";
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
        default:
            EXPECT_EQ(reply.status, SlpReplyStatus::error_code);
            EXPECT_EQ(reply.error_code, 4);
        }
    }
}

TEST(SlpService, AnythingButAServiceRequestGetsNoAnswer) {
    platform::SlpReplyToSend reply;
    reply.urls = {ANNOUNCEMENT.url};
    const std::vector<std::vector<std::uint8_t>> datagrams = {
        {}, {2}, {2, 1, 0, 0, 5}, platform::slp_build_reply(reply, 1400), std::vector<std::uint8_t>(600, 0xFF)};
    for (const auto& datagram : datagrams) {
        EXPECT_TRUE(answer_service_request(datagram, ANNOUNCEMENT).empty()) << datagram.size() << " bytes";
    }
}

TEST(SlpService, UrlCarriesAddressPortAndName) {
    EXPECT_EQ(slp_service_url(0x7F000001, 2034, "Lab Server"),
              "service:rconsole.novell://127.0.0.1:2034;Lab Server");
}

}  // namespace
}  // namespace varnel::agent
