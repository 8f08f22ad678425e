// Fuzzes the agent's SLP answering: any datagram from the network gives either silence or one
// well-formed reply that the client's reader accepts, with the request's XID, never an overflow;
// Service Requests and Attribute Requests alike.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/server/slp_service.h"
#include "fuzz_support.h"
#include "platform/slp/slp_message.h"

using namespace varnel;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 65535;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MAX_INPUT_BYTES) return 0;
    const std::span<const std::uint8_t> datagram(data, size);
    static const agent::SlpAnnouncement announcement{
        "service:rconsole.novell://127.0.0.1:2034;SRV", "127.0.0.1", "(tls=1)"};
    if (const auto attribute_answer = agent::answer_attribute_request(datagram, announcement); !attribute_answer.empty()) {
        const auto request = platform::slp_parse_attribute_request(datagram);
        require(request.has_value());
        require(attribute_answer.size() <= 1400);
        const auto reply = platform::slp_parse_attribute_reply(attribute_answer, request->xid);
        require(reply.status == platform::SlpReplyStatus::ok ||
                reply.status == platform::SlpReplyStatus::error_code);
    }
    const auto answer = agent::answer_service_request(datagram, announcement);
    if (answer.empty()) return 0;
    const auto request = platform::slp_parse_request(datagram);
    require(request.has_value());
    require(answer.size() <= 1400);
    const auto reply = platform::slp_parse_reply(answer, request->xid);
    require(reply.status == platform::SlpReplyStatus::ok ||
            reply.status == platform::SlpReplyStatus::error_code);
    require(reply.urls.size() <= 1);
    return 0;
}
