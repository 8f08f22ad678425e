// The SLP user agent's multicast convergence (RFC 2608 section 6.3), played inside a network
// namespace that the test makes for itself: a forked child runs service agents on 127.0.0.2,
// 127.0.0.3, ... that answer the user agent's multicast requests. The parent opens no socket at
// all, so no multicast ever reaches the machine's own network.
#include "platform/slp/slp_user_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/slp/slp_config.h"
#include "platform/slp/slp_message.h"
#include "platform/socket.h"
#include "support/network_namespace.h"

namespace varnel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// How long a service agent serves when nobody stops it.
constexpr auto AGENT_LIMIT = std::chrono::seconds(10);

const std::string SERVICE_TYPE = "service:rconsole.novell";

std::string error_text(int error) { return std::strerror(error); }

// ---- Service agents (run in the child only) ----------------------------------------------------

enum class Answers {
    every_request,         // every request whose previous-responder list lacks it
    from_second_request,   // as if its first request were lost on the way
    never,                 // a passive listener on the group
};

struct SeenRequest {
    bool parsed = false;
    std::uint16_t xid = 0;
    bool multicast = false;
    std::string service_type;
    std::vector<std::string> previous_responders;  // sorted
};

std::vector<std::string> sorted_list(const std::string& comma_separated) {
    std::vector<std::string> items;
    for (std::size_t start = 0; start < comma_separated.size();) {
        std::size_t end = comma_separated.find(',', start);
        if (end == std::string::npos) end = comma_separated.size();
        items.push_back(comma_separated.substr(start, end - start));
        start = end + 1;
    }
    std::sort(items.begin(), items.end());
    return items;
}

std::string agent_address(std::size_t index) { return "127.0.0." + std::to_string(index + 2); }

std::vector<std::string> urls_of(const std::string& address) {
    const std::string name = "SRV" + address.substr(address.rfind('.') + 1);
    return {SERVICE_TYPE + "://" + address + ":2034;" + name,
            SERVICE_TYPE + "://" + address + ":2035/" + name + ".lab"};
}

// An SLP service agent: hears the group on port 427 on a socket of its own (with SO_REUSEADDR
// every such socket gets its own copy of each datagram), and answers from a second socket bound
// to its own address, since the user agent tells responders apart by the reply's source.
class ServiceAgent {
public:
    ServiceAgent(std::string address, Answers answers)
        : address_(std::move(address)), answers_(answers),
          urls_(answers == Answers::never ? std::vector<std::string>{} : urls_of(address_)) {
        std::uint32_t group = 0;
        parse_ipv4_address(SLP_MULTICAST_GROUP, group);
        group_fd_ = open_bound(htonl(group), SLP_PORT);
        reply_fd_ = open_bound(inet_addr(address_.c_str()), 0);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = htonl(group);
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);  // lo
        if (group_fd_ < 0 || reply_fd_ < 0 ||
            setsockopt(group_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                       sizeof membership) != 0) {
            ADD_FAILURE() << "service agent " << address_ << ": " << error_text(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ServiceAgent() {
        stop();
        if (group_fd_ >= 0) close(group_fd_);
        if (reply_fd_ >= 0) close(reply_fd_);
    }
    ServiceAgent(const ServiceAgent&) = delete;
    ServiceAgent& operator=(const ServiceAgent&) = delete;

    const std::string& address() const { return address_; }
    const std::vector<std::string>& urls() const { return urls_; }

    // Ends the agent after it has read what is queued; every request it saw, in order.
    const std::vector<SeenRequest>& stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        return seen_;  // the join makes the thread's writes visible
    }

private:
    static int open_bound(in_addr_t address, std::uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        local.sin_port = htons(port);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }

    void serve() {
        const auto give_up = Clock::now() + AGENT_LIMIT;
        while (!quit_ && Clock::now() < give_up) {
            pollfd ready{group_fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) == 1) read_one(0);
        }
        while (read_one(MSG_DONTWAIT)) {
        }
    }

    bool read_one(int flags) {
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t got = recvfrom(group_fd_, buffer.data(), buffer.size(), flags,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) return false;
        buffer.resize(static_cast<std::size_t>(got));
        const auto parsed = slp_parse_request(buffer);
        SeenRequest seen;
        if (parsed) {
            seen = {true, parsed->xid, (parsed->flags & SLP_FLAG_MULTICAST) != 0,
                    parsed->service_type, sorted_list(parsed->previous_responders)};
        }
        const std::size_t index = seen_.size();
        seen_.push_back(seen);
        const bool listed = std::count(seen.previous_responders.begin(),
                                       seen.previous_responders.end(), address_) != 0;
        const bool answers = answers_ == Answers::every_request ||
                             (answers_ == Answers::from_second_request && index >= 1);
        if (!parsed || listed || !answers) return true;
        const Bytes reply =
            slp_build_reply({parsed->xid, parsed->language, 0, 0xFFFF, urls_}, 1400);
        sendto(reply_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_length);
        return true;
    }

    std::string address_;
    Answers answers_;
    std::vector<std::string> urls_;
    int group_fd_ = -1;
    int reply_fd_ = -1;
    std::atomic<bool> quit_{false};
    std::vector<SeenRequest> seen_;  // the agent's thread only, until stop() joins it
    std::thread thread_;
};

// ---- The lookup and what to expect of it (in the child) ------------------------------------

struct Lookup {
    SlpLookupEnd end = SlpLookupEnd::failed;
    std::vector<std::string> urls;  // sorted; a URL handed on twice shows twice
    Clock::duration took{};
};

Lookup look_up(const SlpConfig& config) {
    Lookup lookup;
    const auto started = Clock::now();
    lookup.end = slp_find_services(config, SERVICE_TYPE, nullptr,
                                   [&](const std::string& url) { lookup.urls.push_back(url); });
    lookup.took = Clock::now() - started;
    std::sort(lookup.urls.begin(), lookup.urls.end());
    return lookup;
}

// No Directory Agents, and a short schedule. The service agents answer at once, well inside the
// first 100 ms wait; a reply later than that would count for the second send instead.
SlpConfig short_schedule(std::vector<int> timeouts_ms = {100, 150, 200, 250},
                         int maximum_wait_ms = 2000) {
    SlpConfig config;
    config.multicast_timeouts_ms = std::move(timeouts_ms);
    config.multicast_maximum_wait_ms = maximum_wait_ms;
    return config;
}

std::vector<std::unique_ptr<ServiceAgent>> start_agents(const std::vector<Answers>& answers) {
    std::vector<std::unique_ptr<ServiceAgent>> agents;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        agents.push_back(std::make_unique<ServiceAgent>(agent_address(i), answers[i]));
    }
    return agents;
}

std::vector<std::string> all_urls(const std::vector<std::unique_ptr<ServiceAgent>>& agents) {
    std::vector<std::string> urls;
    for (const auto& agent : agents) {
        urls.insert(urls.end(), agent->urls().begin(), agent->urls().end());
    }
    std::sort(urls.begin(), urls.end());
    return urls;
}

// What every multicast request of one lookup has in common: one XID for all of them.
void expect_sends_of_one_multicast_request(const std::vector<SeenRequest>& seen,
                                           std::uint16_t xid) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        ASSERT_TRUE(seen[i].parsed) << "a datagram on the group that is no Service Request";
        EXPECT_EQ(seen[i].xid, xid) << "every send of one convergence keeps its XID";
        EXPECT_TRUE(seen[i].multicast) << "the multicast flag";
        EXPECT_EQ(seen[i].service_type, SERVICE_TYPE);
    }
}

// ---- Tests ----------------------------------------------------------------------------------

struct ConvergenceCase {
    const char* name;
    std::vector<Answers> agents;  // on 127.0.0.2, 127.0.0.3, ...
    std::size_t sends;            // how many requests every agent sees
};

TEST(SlpMulticast, ConvergesOnEveryServiceAgentAndEndsWhenASendBringsNobodyNew) {
    // Schedule of four sends; a converging lookup ends after fewer.
    const ConvergenceCase cases[] = {
        {"three agents answer the first request", {Answers::every_request, Answers::every_request,
                                                    Answers::every_request}, 2},
        {"one agent answers only the second request (first datagram lost)",
         {Answers::every_request, Answers::from_second_request}, 3},
        {"nobody answers the first request: the schedule goes on",
         {Answers::from_second_request, Answers::from_second_request}, 3},
    };
    test::run_in_own_network_namespace([&] {
        for (const ConvergenceCase& row : cases) {
            SCOPED_TRACE(row.name);
            auto agents = start_agents(row.agents);
            const Lookup lookup = look_up(short_schedule());
            EXPECT_EQ(lookup.end, SlpLookupEnd::done);
            EXPECT_EQ(lookup.urls, all_urls(agents)) << "every agent's URLs, each exactly once";

            // Request k lists exactly the agents that answered one of the requests before it.
            const auto& first_seen = agents.front()->stop();
            ASSERT_FALSE(first_seen.empty());
            const std::uint16_t xid = first_seen.front().xid;
            for (std::size_t a = 0; a < agents.size(); ++a) {
                SCOPED_TRACE("agent " + agents[a]->address());
                const auto& seen = agents[a]->stop();
                ASSERT_EQ(seen.size(), row.sends)
                    << "the lookup must end once a send brings nobody new, not run the schedule";
                expect_sends_of_one_multicast_request(seen, xid);
                for (std::size_t k = 0; k < seen.size(); ++k) {
                    std::vector<std::string> answered_before;
                    for (std::size_t b = 0; b < agents.size(); ++b) {
                        const std::size_t first_answer =
                            row.agents[b] == Answers::every_request ? 0 : 1;
                        if (first_answer < k) answered_before.push_back(agents[b]->address());
                    }
                    std::sort(answered_before.begin(), answered_before.end());
                    EXPECT_EQ(seen[k].previous_responders, answered_before)
                        << "previous-responder list of request " << k;
                }
            }
        }
    });
}

struct SilenceCase {
    const char* name;
    std::vector<int> timeouts_ms;
    int maximum_wait_ms;
    std::size_t sends;
};

TEST(SlpMulticast, SilentNetworkRunsTheScheduleBoundedByTheMaximumWait) {
    const SilenceCase cases[] = {
        {"the schedule runs out first", {100, 150, 200, 250}, 2000, 4},
        // Sends at 0, 400 and 800 ms; the fourth would be at 1200, past the maximum wait.
        {"the maximum wait cuts the schedule", {400, 400, 400, 400, 400}, 1000, 3},
    };
    test::run_in_own_network_namespace([&] {
        for (const SilenceCase& row : cases) {
            SCOPED_TRACE(row.name);
            ServiceAgent listener(agent_address(0), Answers::never);
            const Lookup lookup = look_up(short_schedule(row.timeouts_ms, row.maximum_wait_ms));
            EXPECT_EQ(lookup.end, SlpLookupEnd::done);
            EXPECT_TRUE(lookup.urls.empty());
            // Only a sanity bound: the count of sends below is the real check.
            EXPECT_LT(lookup.took, std::chrono::milliseconds(row.maximum_wait_ms + 1000));
            const auto& seen = listener.stop();
            ASSERT_EQ(seen.size(), row.sends);
            expect_sends_of_one_multicast_request(seen, seen.front().xid);
            for (const SeenRequest& request : seen) {
                EXPECT_TRUE(request.previous_responders.empty());
            }
        }
    });
}

struct FallbackCase {
    const char* name;
    bool multicast_fallback;
    bool finds_agents;
    std::size_t multicast_sends;
};

TEST(SlpMulticast, SilentDirectoryAgentLeadsToMulticastOnlyWhenFallbackIsOn) {
    const FallbackCase cases[] = {
        {"fallback on", true, true, 2},
        {"fallback off", false, false, 0},
    };
    test::run_in_own_network_namespace([&] {
        for (const FallbackCase& row : cases) {
            SCOPED_TRACE(row.name);
            // A Directory Agent that is there but never answers: a bound socket nobody reads.
            const int directory_agent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            ASSERT_EQ(
                bind(directory_agent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            getsockname(directory_agent, reinterpret_cast<sockaddr*>(&address), &length);

            auto agents = start_agents({Answers::every_request, Answers::every_request});
            SlpConfig config = short_schedule();
            config.directory_agents = {{"127.0.0.1", ntohs(address.sin_port)}};
            config.unicast_timeouts_ms = {50, 50};
            config.multicast_fallback = row.multicast_fallback;
            const Lookup lookup = look_up(config);
            EXPECT_EQ(lookup.end, SlpLookupEnd::done);
            EXPECT_EQ(lookup.urls,
                      row.finds_agents ? all_urls(agents) : std::vector<std::string>{});

            std::size_t unicast_requests = 0;
            Bytes buffer(65536);
            for (ssize_t got;
                 (got = recv(directory_agent, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
                buffer.resize(static_cast<std::size_t>(got));
                const auto request = slp_parse_request(buffer);
                EXPECT_TRUE(request && (request->flags & SLP_FLAG_MULTICAST) == 0);
                ++unicast_requests;
                buffer.resize(65536);
            }
            close(directory_agent);
            EXPECT_EQ(unicast_requests, config.unicast_timeouts_ms.size())
                << "the Directory Agent is asked first, once per unicast timeout";
            for (const auto& agent : agents) {
                const auto& seen = agent->stop();
                EXPECT_EQ(seen.size(), row.multicast_sends)
                    << "requests heard by " << agent->address();
                if (!seen.empty()) expect_sends_of_one_multicast_request(seen, seen.front().xid);
            }
        }
    });
}

}  // namespace
}  // namespace varnel::platform
