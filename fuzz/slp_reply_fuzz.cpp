// Fuzzes the SLP Service Reply and Attribute Reply readers: every URL and attribute list they
// report must lie inside the datagram, and the XID read ahead of them is the one they check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fuzz_support.h"
#include "platform/slp/slp_message.h"

using namespace varnel::platform;

namespace {

constexpr std::size_t MAX_INPUT_BYTES = 65535 + 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > MAX_INPUT_BYTES) return 0;
    // The first two bytes choose the XID the reader expects; the rest is the datagram.
    const auto xid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::span<const std::uint8_t> datagram(data + 2, size - 2);
    const SlpReply reply = slp_parse_reply(datagram, xid);
    const std::string_view all(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    std::size_t url_bytes = 0;
    for (const std::string& url : reply.urls) {
        require(all.find(url) != std::string_view::npos);
        url_bytes += url.size() + 5;  // each entry carries at least five bytes besides its URL
    }
    require(url_bytes <= datagram.size());
    require(reply.status == SlpReplyStatus::ok || reply.urls.empty());
    if (reply.status == SlpReplyStatus::ok) {
        require(datagram.size() >= SLP_HEADER_BYTES);
        require(datagram[10] == data[0] && datagram[11] == data[1]);
    }
    const SlpAttributeReply attributes = slp_parse_attribute_reply(datagram, xid);
    require(attributes.status == SlpReplyStatus::ok || attributes.attributes.empty());
    require(attributes.attributes.size() + SLP_HEADER_BYTES + 4 <= datagram.size() || attributes.attributes.empty());
    require(attributes.attributes.empty() || all.find(attributes.attributes) != std::string_view::npos);
    const std::optional<std::uint16_t> read_ahead = slp_message_xid(datagram);
    if (read_ahead) {
        require(datagram.size() >= SLP_HEADER_BYTES);
        require(datagram[10] << 8 == (*read_ahead & 0xFF00) && datagram[11] == (*read_ahead & 0xFF));
    }
    if (attributes.status == SlpReplyStatus::ok || attributes.status == SlpReplyStatus::error_code) {
        require(read_ahead == xid);
    }
    return 0;
}
