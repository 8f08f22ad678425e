// The SLP user agent over UDP sockets in deadline mode, with the stop waitable in every wait.
#include "platform/slp/slp_user_agent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/slp/slp_message.h"
#include "platform/slp/slp_stream.h"
#include "platform/socket.h"

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_DATAGRAM_BYTES = 65535;
// How long the TCP exchange for a cut reply may take, connection included.
constexpr auto STREAM_WAIT = std::chrono::seconds(2);

// A failed wait counts as silence: the lookup goes on to its next step.
SocketWait wait_readable(Socket& socket, Waitable* stop, Clock::time_point deadline) {
    const SocketWait waited = socket.wait_until(SocketReady::readable, stop, deadline);
    return waited == SocketWait::failed ? SocketWait::timed_out : waited;
}

// The next queued datagram; false when nothing more is queued.
bool receive_datagram(Socket& socket, std::vector<std::uint8_t>& buffer, std::uint32_t& from_address,
                      std::uint16_t& from_port) {
    buffer.resize(MAX_DATAGRAM_BYTES);
    std::size_t received = 0;
    if (!socket.receive_from(buffer, received, from_address, from_port)) return false;
    buffer.resize(received);
    return true;
}

std::uint16_t next_xid() {
    static std::atomic<std::uint16_t> xid{static_cast<std::uint16_t>(std::random_device{}())};
    return ++xid;
}

// Hands each URL on once per lookup, whichever responder carried it.
struct UrlSink {
    const std::function<void(const std::string&)>& on_url;
    std::set<std::string> seen;

    void take(const std::vector<std::string>& urls) {
        for (const std::string& url : urls) {
            if (seen.insert(url).second) on_url(url);
        }
    }
};

SlpRequest make_request(const SlpConfig& config, std::string_view service_type, bool multicast) {
    SlpRequest request;
    request.xid = next_xid();
    request.multicast = multicast;
    request.language = config.locale;
    request.service_type = std::string(service_type);
    request.scopes = config.scopes;
    return request;
}

enum class AgentAnswer { answered, silent, stopped };

// A reply cut to fit its datagram is asked for again over TCP; when that fails, what the
// datagram held is still taken.
AgentAnswer take_cut_reply(const SlpReply& cut, std::uint32_t address, std::uint16_t port,
                           const std::vector<std::uint8_t>& request, std::uint16_t xid,
                           Waitable* stop, UrlSink& sink) {
    const SlpStreamResult whole =
        slp_exchange_over_tcp(address, port, request, stop, Clock::now() + STREAM_WAIT);
    if (whole.end == SlpStreamEnd::stopped) return AgentAnswer::stopped;
    const SlpReply reply = whole.end == SlpStreamEnd::replied ? slp_parse_reply(whole.reply, xid) : SlpReply{};
    sink.take(reply.status == SlpReplyStatus::ok ? reply.urls : cut.urls);
    return AgentAnswer::answered;
}

// Reads what has arrived until the deadline; an answer from the agent with our XID ends it,
// anything else (strangers, old XIDs, broken datagrams) is dropped.
AgentAnswer collect_agent_reply(Socket& socket, Waitable* stop,
                                Clock::time_point deadline, std::uint32_t address,
                                std::uint16_t port, const std::vector<std::uint8_t>& request,
                                std::uint16_t xid, UrlSink& sink) {
    std::vector<std::uint8_t> buffer;
    for (;;) {
        const SocketWait waited = wait_readable(socket, stop, deadline);
        if (waited == SocketWait::stopped) return AgentAnswer::stopped;
        if (waited == SocketWait::timed_out) return AgentAnswer::silent;
        std::uint32_t from_address = 0;
        std::uint16_t from_port = 0;
        while (receive_datagram(socket, buffer, from_address, from_port)) {
            if (from_address != address || from_port != port) continue;
            const SlpReply reply = slp_parse_reply(buffer, xid);
            if (reply.status == SlpReplyStatus::ok && reply.overflow) {
                return take_cut_reply(reply, address, port, request, xid, stop, sink);
            }
            if (reply.status == SlpReplyStatus::ok) {
                sink.take(reply.urls);
                return AgentAnswer::answered;
            }
            if (reply.status == SlpReplyStatus::error_code) return AgentAnswer::answered;
        }
    }
}

bool resolve(const std::string& host, std::uint32_t& address) {
    return parse_ipv4_address(host, address) || resolve_host_ipv4(host, address) == 0;
}

// One Directory Agent, asked again with the same XID after each silent timeout.
AgentAnswer ask_agent(const SlpConfig& config, std::string_view service_type,
                      const SlpAgentAddress& agent, Waitable* stop, UrlSink& sink) {
    std::uint32_t address = 0;
    if (!resolve(agent.host, address)) return AgentAnswer::silent;
    Socket socket = Socket::open_udp();
    const SlpRequest request = make_request(config, service_type, false);
    const std::vector<std::uint8_t> bytes =
        slp_build_request(request, static_cast<std::size_t>(config.mtu));
    if (!socket.valid() || bytes.empty()) return AgentAnswer::silent;
    for (int timeout_ms : config.unicast_timeouts_ms) {
        socket.send_to(address, agent.port, bytes);
        const AgentAnswer answer =
            collect_agent_reply(socket, stop, Clock::now() + std::chrono::milliseconds(timeout_ms),
                                address, agent.port, bytes, request.xid, sink);
        if (answer != AgentAnswer::silent) return answer;
    }
    return AgentAnswer::silent;
}

bool open_multicast(Socket& socket, int ttl) {
    return socket.valid() && socket.set_multicast_hops(ttl) == 0;
}

// Convergence: the same XID on every send, the responders so far in the previous-responder
// list, and an end once a wait after the second send or later brings nobody new, once the
// schedule runs out, or at the maximum wait. Multicast replies are not filtered by sender.
SlpLookupEnd multicast_lookup(const SlpConfig& config, std::string_view service_type,
                              Waitable* stop, UrlSink& sink) {
    Socket socket = Socket::open_udp();
    if (!open_multicast(socket, config.multicast_ttl)) return SlpLookupEnd::failed;
    std::uint32_t group = 0;
    parse_ipv4_address(SLP_MULTICAST_GROUP, group);
    SlpRequest request = make_request(config, service_type, true);
    const auto end_of_wait = Clock::now() + std::chrono::milliseconds(config.multicast_maximum_wait_ms);
    std::vector<std::uint8_t> buffer;
    int sends = 0;
    for (int timeout_ms : config.multicast_timeouts_ms) {
        const std::vector<std::uint8_t> bytes =
            slp_build_request(request, static_cast<std::size_t>(config.mtu));
        if (bytes.empty()) return sends == 0 ? SlpLookupEnd::failed : SlpLookupEnd::done;
        socket.send_to(group, SLP_PORT, bytes);
        ++sends;
        const auto deadline = std::min(end_of_wait, Clock::now() + std::chrono::milliseconds(timeout_ms));
        bool someone_new = false;
        for (;;) {
            const SocketWait waited = wait_readable(socket, stop, deadline);
            if (waited == SocketWait::stopped) return SlpLookupEnd::stopped;
            if (waited == SocketWait::timed_out) break;
            std::uint32_t from_address = 0;
            std::uint16_t from_port = 0;
            while (receive_datagram(socket, buffer, from_address, from_port)) {
                const SlpReply reply = slp_parse_reply(buffer, request.xid);
                if (reply.status != SlpReplyStatus::ok) continue;
                const std::string responder = format_ipv4_address(from_address);
                bool known = false;
                for (const std::string& previous : request.previous_responders)
                    known = known || previous == responder;
                if (known) continue;
                request.previous_responders.push_back(responder);
                someone_new = true;
                sink.take(reply.urls);
            }
        }
        // While nobody at all has answered, the whole schedule runs: a quiet network may just
        // be slow to answer the first sends.
        const bool converged = !someone_new && sends >= 2 && !request.previous_responders.empty();
        if (converged || Clock::now() >= end_of_wait) break;
    }
    return SlpLookupEnd::done;
}

// Where one Attribute Request went, by its XID: a Directory Agent, or the multicast group
// (address 0), whose answers may come from any sender.
struct AttributeQuestion {
    std::size_t url;
    std::uint32_t address;
    std::uint16_t port;
};

using AttributeLists = std::vector<std::optional<std::string>>;

// Takes one answer. A list that is not empty settles its URL: an agent that does not hold the URL
// answers with an empty one, so an empty list only stands until a better one comes.
void take_attribute_answer(const SlpAttributeReply& reply, const AttributeQuestion& question,
                           std::map<std::uint16_t, AttributeQuestion>& open, AttributeLists& lists) {
    std::optional<std::string>& list = lists[question.url];
    const bool settles = reply.status == SlpReplyStatus::ok && !reply.attributes.empty();
    if (settles) {
        list = reply.attributes;
        std::erase_if(open, [&](const auto& asked) { return asked.second.url == question.url; });
    } else if (!list) {
        list = std::string();
    }
}

// One wait for the answers to every question asked from the socket: until each question is
// answered or its URL settled, the deadline, or the stop. False when stopped.
bool collect_attribute_lists(Socket& socket, Waitable* stop, Clock::time_point deadline,
                             std::map<std::uint16_t, AttributeQuestion>& open, AttributeLists& lists) {
    std::vector<std::uint8_t> buffer;
    while (!open.empty()) {
        const SocketWait waited = wait_readable(socket, stop, deadline);
        if (waited == SocketWait::stopped) return false;
        if (waited == SocketWait::timed_out) return true;
        std::uint32_t from_address = 0;
        std::uint16_t from_port = 0;
        while (receive_datagram(socket, buffer, from_address, from_port)) {
            const std::optional<std::uint16_t> xid = slp_message_xid(buffer);
            const auto asked = xid ? open.find(*xid) : open.end();
            if (asked == open.end()) continue;
            const AttributeQuestion question = asked->second;
            const bool multicast = question.address == 0;
            if (!multicast && (from_address != question.address || from_port != question.port)) continue;
            const SlpAttributeReply reply = slp_parse_attribute_reply(buffer, *xid);
            if (reply.status != SlpReplyStatus::ok && reply.status != SlpReplyStatus::error_code) continue;
            // The group may hold several answerers; only a settling list closes its question there.
            if (!multicast) open.erase(asked);
            take_attribute_answer(reply, question, open, lists);
        }
    }
    return true;
}

struct AttributeTarget {
    std::uint32_t address;  // 0: the multicast group
    std::uint16_t port;
};

// Asks every target about every URL not yet answered, all at once from one socket, each question
// under its own XID, then waits once. False when stopped.
bool ask_attribute_round(const SlpConfig& config, std::span<const std::string> urls,
                         const std::vector<AttributeTarget>& targets, int timeout_ms, Waitable* stop,
                         AttributeLists& lists) {
    const bool multicast = std::ranges::any_of(targets, [](const AttributeTarget& t) { return t.address == 0; });
    Socket socket = Socket::open_udp();
    if (!socket.valid() || (multicast && !open_multicast(socket, config.multicast_ttl))) return true;
    std::uint32_t group = 0;
    parse_ipv4_address(SLP_MULTICAST_GROUP, group);
    std::map<std::uint16_t, AttributeQuestion> open;
    for (std::size_t index = 0; index < urls.size(); ++index) {
        if (lists[index]) continue;
        for (const AttributeTarget& target : targets) {
            SlpAttributeRequest request;
            request.xid = next_xid();
            request.flags = target.address == 0 ? SLP_FLAG_MULTICAST : 0;
            request.language = config.locale;
            request.url = urls[index];
            request.scopes = config.scopes;
            const std::vector<std::uint8_t> bytes =
                slp_build_attribute_request(request, static_cast<std::size_t>(config.mtu));
            if (bytes.empty()) continue;
            socket.send_to(target.address == 0 ? group : target.address, target.port, bytes);
            open[request.xid] = {index, target.address, target.port};
        }
    }
    return collect_attribute_lists(socket, stop, Clock::now() + std::chrono::milliseconds(timeout_ms), open, lists);
}

}  // namespace

std::vector<std::optional<std::string>> slp_find_attributes(const SlpConfig& config, std::span<const std::string> urls,
                                                           Waitable* stop) {
    AttributeLists lists(urls.size());
    if (urls.empty()) return lists;
    std::vector<AttributeTarget> agents;
    for (const SlpAgentAddress& agent : config.directory_agents) {
        std::uint32_t address = 0;
        if (resolve(agent.host, address) && address != 0) agents.push_back({address, agent.port});
    }
    const int unicast_ms = config.unicast_timeouts_ms.empty() ? 500 : config.unicast_timeouts_ms.front();
    if (!agents.empty() && !ask_attribute_round(config, urls, agents, unicast_ms, stop, lists)) return lists;
    if (!config.directory_agents.empty() && !config.multicast_fallback) return lists;
    if (std::ranges::all_of(lists, [](const auto& list) { return list.has_value(); })) return lists;
    const int multicast_ms = config.multicast_timeouts_ms.empty() ? 500 : config.multicast_timeouts_ms.front();
    ask_attribute_round(config, urls, {{0, SLP_PORT}}, multicast_ms, stop, lists);
    return lists;
}

SlpLookupEnd slp_find_services(const SlpConfig& config, std::string_view service_type,
                               Waitable* stop,
                               const std::function<void(const std::string& url)>& on_url) {
    UrlSink sink{on_url, {}};
    bool any_answered = false;
    for (const SlpAgentAddress& agent : config.directory_agents) {
        const AgentAnswer answer = ask_agent(config, service_type, agent, stop, sink);
        if (answer == AgentAnswer::stopped) return SlpLookupEnd::stopped;
        any_answered = any_answered || answer == AgentAnswer::answered;
    }
    if (any_answered) return SlpLookupEnd::done;
    if (!config.directory_agents.empty() && !config.multicast_fallback) return SlpLookupEnd::done;
    return multicast_lookup(config, service_type, stop, sink);
}

}  // namespace varnel::platform
