// The SLP user agent and a discovery pass against Directory Agents played on 127.0.0.1.
#include "platform/slp/slp_user_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/server_discovery.h"
#include "platform/event.h"
#include "platform/slp/slp_message.h"

namespace varnel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ten seconds caps each wait for something that should happen within milliseconds, so a broken run
// fails instead of hanging. It must stay well below the 60000 ms timeouts of the stop tests: only
// then does an elapsed time under this bound prove that the stop, and not a timeout, ended the
// lookup.
constexpr int BOUND_MS = 10000;

// One datagram as it arrived. The whole of it is kept beside the decoded XID so that tests and
// answer functions can look at header bytes themselves, such as the function in byte 1 and the
// flags in byte 5.
struct SeenRequest {
    std::uint16_t xid;
    Bytes bytes;
};

// A Directory Agent on an ephemeral loopback port. The answer function sees every request in
// turn and returns the datagrams to send back (none: stay silent).
class Responder {
public:
    using Answer = std::function<std::vector<Bytes>(const SeenRequest&, int index)>;

    // The port is left at zero for bind, so the kernel picks a free one and getsockname reads it
    // back. The thread starts last because serve() uses the socket at once. The answer function
    // runs on that thread, so whatever it captures by reference must be declared before the
    // Responder and so outlive it.
    explicit Responder(Answer answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        // The order matters: serve() notices the flag within one 20 ms poll, the join waits for
        // that, and only then is the descriptor closed, so the thread never polls a closed or
        // reused one.
        quit_ = true;
        thread_.join();
        close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string address_text() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits, with a bound, until at least count requests came in; returns them.
    std::vector<SeenRequest> requests(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Running into the bound is no failure here: the caller then gets fewer requests than it
        // asked for, or more if extra ones came in, and has to check the size itself.
        changed_.wait_for(lock, std::chrono::milliseconds(BOUND_MS),
                          [&] { return seen_.size() >= count; });
        // The copy is made while the lock is still held, since serve() may go on adding requests.
        return seen_;
    }

private:
    void serve() {
        Bytes buffer(65536);
        while (!quit_) {
            pollfd fd{fd_, POLLIN, 0};
            // The short timeout exists only so that quit_ is looked at about every 20 ms; a
            // blocking read would leave the destructor's join waiting for ever.
            if (poll(&fd, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            // The XID sits in bytes 10 and 11, so anything under 12 bytes has none to echo. Such
            // datagrams, and a failed read (-1), are neither recorded nor answered.
            if (got < 12) continue;
            // The XID is big-endian: bytes 0x12 0x34 give 0x1234.
            SeenRequest request{static_cast<std::uint16_t>(buffer[10] << 8 | buffer[11]),
                                Bytes(buffer.begin(), buffer.begin() + got)};
            int index = 0;
            {
                // The request is recorded before its answer goes out, so a lookup that has its
                // reply finds its request in seen_. The index is the size before the push, which
                // makes the first request 0. The lock ends with this block, so the answer function
                // runs without it.
                std::lock_guard lock(mutex_);
                index = static_cast<int>(seen_.size());
                seen_.push_back(request);
            }
            changed_.notify_all();
            for (const Bytes& reply : answer_(request, index)) {
                // The reply leaves from the socket that was asked, so its source is the very
                // address and port the user agent sent to.
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       from_length);
            }
        }
    }

    Answer answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

// A directory agent's reply; the byte layout itself is checked in the unit tests of the messages.
Bytes reply(std::uint16_t xid, std::uint16_t error, std::vector<std::string> urls,
            std::size_t max_bytes = 65507) {
    // The default limit of 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP
    // header and 8 of UDP header. A smaller limit is how answer_cut() gets a reply that does not
    // hold all its URLs.
    SlpReplyToSend answer;
    answer.xid = xid;
    answer.error_code = error;
    answer.urls = std::move(urls);
    return slp_build_reply(answer, max_bytes);
}

Responder::Answer answer_with(std::vector<std::string> urls) {
    // The list is captured by value, because the function lives on in the Responder after this
    // call has returned. Echoing the request's XID is what makes the reply count as an answer to
    // it.
    return [urls](const SeenRequest& request, int) {
        return std::vector<Bytes>{reply(request.xid, 0, urls)};
    };
}

Responder::Answer silent() {
    return [](const SeenRequest&, int) { return std::vector<Bytes>{}; };
}

// Loopback only: the lookup must never go to multicast from a test.
SlpConfig config_for(std::initializer_list<const Responder*> agents, std::vector<int> timeouts_ms) {
    SlpConfig config;
    for (const Responder* agent : agents) config.directory_agents.push_back({"127.0.0.1", agent->port()});
    config.unicast_timeouts_ms = std::move(timeouts_ms);
    config.multicast_fallback = false;
    return config;
}

std::vector<std::string> find(const SlpConfig& config, SlpLookupEnd expected_end,
                              Waitable* stop = nullptr) {
    // URLs are kept in the order they were handed over, neither sorted nor made unique, so a
    // comparison with the result also catches a URL reported twice or out of turn.
    std::vector<std::string> urls;
    EXPECT_EQ(slp_find_services(config, "service:rconsole.novell", stop,
                                [&](const std::string& url) { urls.push_back(url); }),
              expected_end);
    return urls;
}

// The three cover both ways a URL can carry the server's name: after a semicolon, or as a host
// name after a slash. The mixed case of srv2.lab and Srv3 lets the discovery test check that the
// names come out as SRV2 and SRV3.
const std::string URL_1 = "service:rconsole.novell://127.0.0.1:2034;SRV1";
const std::string URL_2 = "service:rconsole.novell://127.0.0.1:2035/srv2.lab";
const std::string URL_3 = "service:rconsole.novell://127.0.0.1:2036;Srv3";

TEST(SlpUserAgent, ConfigurationFileNamesTheAgentsAndEachUrlIsReportedOnce) {
    // URL_2 is announced by both agents, yet the expected result holds it once, at the place where
    // the first agent brought it.
    Responder first(answer_with({URL_1, URL_2}));
    Responder second(answer_with({URL_2, URL_3}));
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("varnel-slp-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before slp_load_config() reads it.
    std::ofstream(folder / "slp.conf") << "# test agents\nnet.slp.DAAddresses = "
                                       << first.address_text() << "," << second.address_text()
                                       << "\nnet.slp.unicastTimeouts = 2000,2000\n";
    // The variable is set only around the load, so later tests in this process do not pick up a
    // path that is about to be deleted.
    setenv("OpenSLPConfig", (folder / "slp.conf").c_str(), 1);
    SlpConfig config = slp_load_config();
    unsetenv("OpenSLPConfig");
    std::filesystem::remove_all(folder);
    // The file above does not mention the fallback, so it is switched off by hand to keep this
    // lookup on loopback too.
    config.multicast_fallback = false;
    ASSERT_EQ(config.directory_agents.size(), 2u);

    EXPECT_EQ(find(config, SlpLookupEnd::done), (std::vector<std::string>{URL_1, URL_2, URL_3}));
    const auto seen = first.requests(1);
    ASSERT_EQ(seen.size(), 1u);
    const SlpReply as_reply = slp_parse_reply(seen[0].bytes, seen[0].xid);
    EXPECT_EQ(as_reply.status, SlpReplyStatus::not_a_reply);
    EXPECT_EQ(seen[0].bytes[1], SLP_SRVRQST);
    EXPECT_EQ(seen[0].bytes[5] & 0x20, 0) << "unicast requests carry no multicast flag";
}

TEST(SlpUserAgent, SilentAgentIsAskedAgainWithTheSameXidThenGivenUp) {
    Responder quiet(silent());
    Responder answering(answer_with({URL_1}));
    // Three timeouts mean three sends to the quiet agent, about 90 ms in all, before the lookup
    // moves on and takes URL_1 from the second one.
    EXPECT_EQ(find(config_for({&quiet, &answering}, {30, 30, 30}), SlpLookupEnd::done),
              std::vector<std::string>{URL_1});
    const auto seen = quiet.requests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].xid, seen[0].xid);
    EXPECT_EQ(seen[2].xid, seen[0].xid);
}

TEST(SlpUserAgent, ErrorCodeOtherXidAndBrokenRepliesGiveNoUrls) {
    // First a stale XID and a broken datagram, which are waited past; then an error reply.
    Responder erring([](const SeenRequest& request, int) {
        // With its last byte gone, the datagram is one byte shorter than the length its header
        // announces. It has the right XID, so only that check can turn it down.
        Bytes broken = reply(request.xid, 0, {URL_1});
        broken.pop_back();
        // The stale reply carries URL_2 and the broken one URL_1: had either been accepted, its
        // URL would show in the result, which must be empty. The error reply comes last because it
        // ends the wait.
        return std::vector<Bytes>{reply(request.xid + 1, 0, {URL_2}), broken,
                                  reply(request.xid, 4, {})};
    });
    EXPECT_TRUE(find(config_for({&erring}, {2000}), SlpLookupEnd::done).empty());
    EXPECT_EQ(erring.requests(1).size(), 1u) << "an error reply is an answer: no retransmission";
}

TEST(SlpUserAgent, StopEndsAWaitAtOnce) {
    // Declared before the Responder, whose thread sets it, so that it is destroyed after that
    // thread has been joined.
    Event stop;
    // The stop is set while the user agent waits for an agent that will never answer; with
    // these timeouts only the stop can end the lookup before the test's own bound.
    Responder quiet([&stop](const SeenRequest&, int) {
        stop.set();
        return std::vector<Bytes>{};
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(find(config_for({&quiet}, {60000, 60000}), SlpLookupEnd::stopped, &stop).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(BOUND_MS));
}

TEST(SlpUserAgent, DiscoveryPassListsTheServersOfTheAgents) {
    // The URLs are announced out of order and with a string that is no service URL. The expected
    // names are sorted and in capitals, and the odd string adds no server.
    Responder agent(answer_with({URL_3, URL_1, URL_2, "no separators at all"}));
    discovery::DiscoveryState state;
    discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for({&agent}, {2000})),
                                  nullptr);
    EXPECT_EQ(std::vector<std::string>(state.server_names.begin(), state.server_names.end()),
              (std::vector<std::string>{"SRV1", "SRV2", "SRV3"}));
    auto* srv2 = static_cast<discovery::ServerRecord*>(
        state.directory->find(state.directory->impl, "SRV2"));
    ASSERT_NE(srv2, nullptr);
    EXPECT_STREQ(srv2->address, "127.0.0.1");
    EXPECT_EQ(srv2->port, 2035);
}

// ---- Replies cut to fit their datagram, asked for again over TCP --------------------------------

// A Directory Agent's TCP side on 127.0.0.1:port: reads one request per connection and answers
// with what the answer function makes of its XID (nothing: keep the connection open, silent).
class StreamResponder {
public:
    using Answer = std::function<Bytes(std::uint16_t xid)>;

    // The port is the one the UDP Responder was given; TCP and UDP ports are separate, so both can
    // hold the same number. When bind or listen fails no thread is started, and the test has to
    // ask listening() before it relies on this agent.
    StreamResponder(std::uint16_t port, Answer answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd_, 4) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~StreamResponder() {
        quit_ = true;
        // There is no thread to join when the constructor could not listen.
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool listening() const { return listening_; }
    int connections() const { return connections_; }

private:
    void serve() {
        while (!quit_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            Bytes request(4096);
            std::size_t got = 0;
            // The length can be read only once five bytes are in, hence the first condition. Bytes
            // 3 and 4 are the low 16 bits of the message length, enough for requests this small:
            // 0x00 0x3C means reading goes on until 60 bytes have come.
            while (!quit_ && (got < 5 || got < (std::size_t{request[3]} << 8 | request[4]))) {
                pollfd in{client, POLLIN, 0};
                if (poll(&in, 1, 20) <= 0) continue;
                const ssize_t count = recv(client, request.data() + got, request.size() - got, 0);
                if (count <= 0) break;
                got += static_cast<std::size_t>(count);
            }
            const Bytes reply = got >= 12 ? answer_(static_cast<std::uint16_t>(request[10] << 8 | request[11])) : Bytes{};
            // MSG_NOSIGNAL turns a send to a connection the user agent has already closed into an
            // error instead of a SIGPIPE that would kill the test.
            if (!reply.empty()) send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Only the destructor ends this loop, and no other connection is accepted meanwhile.
            // The poll on no descriptors is just a 20 ms sleep between looks at quit_.
            while (!quit_ && reply.empty()) {  // silent: hold the connection until the end
                pollfd none{-1, 0, 0};
                poll(&none, 0, 20);
            }
            // For a reply shorter than it announces, this close is what tells the user agent that
            // the rest will not come.
            close(client);
        }
    }

    Answer answer_;
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<int> connections_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// The datagram holds URL_1 only and says that more did not fit.
Responder::Answer answer_cut() {
    return [](const SeenRequest& request, int) {
        // The limit is measured, not written down: a reply with URL_1 alone is built first, and
        // its size leaves room for exactly that URL when the full list is built again.
        const std::size_t one_url = reply(request.xid, 0, {URL_1}).size();
        return std::vector<Bytes>{reply(request.xid, 0, {URL_1, URL_2, URL_3}, one_url)};
    };
}

// tcp_answer plays no part when tcp_listens is false, as no StreamResponder is made then.
struct CutReplyCase {
    const char* description;
    bool tcp_listens;
    StreamResponder::Answer tcp_answer;
    std::vector<std::string> expected;
};

TEST(SlpUserAgent, ACutReplyIsAskedForAgainOverTcp) {
    const auto whole = [](std::uint16_t xid) { return reply(xid, 0, {URL_1, URL_2, URL_3}); };
    const auto short_of_its_length = [](std::uint16_t xid) {
        Bytes bytes = reply(xid, 0, {URL_1, URL_2, URL_3});
        bytes.pop_back();
        return bytes;
    };
    const auto far_too_long = [](std::uint16_t xid) {
        Bytes bytes = reply(xid, 0, {URL_1});
        // Byte 2 is the top byte of the 24-bit length, so 0xFF announces at least 0xFF0000 =
        // 16711680 bytes. The user agent is expected to settle for the datagram's URL_1.
        bytes[2] = 0xFF;  // 16 MB announced
        return bytes;
    };
    const CutReplyCase cases[] = {
        {"the whole list over TCP", true, whole, {URL_1, URL_2, URL_3}},
        {"no TCP listener: the datagram's part", false, whole, {URL_1}},
        {"TCP closes before the whole message", true, short_of_its_length, {URL_1}},
        {"TCP announces more than any list needs", true, far_too_long, {URL_1}},
    };
    for (const CutReplyCase& c : cases) {
        SCOPED_TRACE(c.description);
        Responder agent(answer_cut());
        // The TCP side can be made only after the UDP agent, whose port it takes over, and not in
        // every case. It is built in place because its thread holds a pointer to it, so it must
        // not move.
        std::optional<StreamResponder> stream;
        if (c.tcp_listens) {
            stream.emplace(agent.port(), c.tcp_answer);
            ASSERT_TRUE(stream->listening());
        }
        EXPECT_EQ(find(config_for({&agent}, {2000}), SlpLookupEnd::done), c.expected);
        if (stream) EXPECT_EQ(stream->connections(), 1);
    }
}

TEST(SlpUserAgent, StopEndsTheTcpExchangeAtOnce) {
    Event stop;
    Responder agent(answer_cut());
    // The stop is set once the TCP request has been read, when the user agent is already waiting
    // for a reply that never comes.
    StreamResponder silent_stream(agent.port(), [&stop](std::uint16_t) {
        stop.set();
        return Bytes{};
    });
    ASSERT_TRUE(silent_stream.listening());
    // The cut datagram did hold URL_1, but a stopped lookup is expected to report nothing, unlike
    // a failed TCP exchange, which falls back to the datagram's part.
    EXPECT_TRUE(find(config_for({&agent}, {2000}), SlpLookupEnd::stopped, &stop).empty());
}

// ---- Whether each server found offers TLS -------------------------------------------------------

// An agent that announces its URLs and answers Attribute Requests as the agent does: its own
// attributes for its own URLs, an empty list for any other. attributes none: it never answers
// them, as a server of the original kind.
Responder::Answer announcing(std::vector<std::string> urls, std::optional<std::string> attributes,
                             std::uint16_t error = 0) {
    return [urls, attributes, error](const SeenRequest& request, int) {
        // Byte 1 tells the two kinds of request apart. Everything but an Attribute Request gets
        // the URL list, always without an error; the error parameter concerns attribute replies
        // only.
        if (request.bytes[1] != SLP_ATTRRQST) return std::vector<Bytes>{reply(request.xid, 0, urls)};
        const std::optional<SlpAttributeRequest> asked = slp_parse_attribute_request(request.bytes);
        // No attributes at all means silence, which differs from an empty string: that is sent as
        // a proper reply with an empty list.
        if (!attributes || !asked) return std::vector<Bytes>{};
        const bool ours = std::ranges::find(urls, asked->url) != urls.end();
        return std::vector<Bytes>{slp_build_attribute_reply(request.xid, "en", error, ours ? *attributes : "", 65507)};
    };
}

bool marked(const discovery::DiscoveryState& state, const char* name) {
    const auto* record = static_cast<const discovery::ServerRecord*>(state.directory->find(state.directory->impl, name));
    EXPECT_NE(record, nullptr) << name << " is not listed";
    // The EXPECT above does not leave the function, so a missing record has to be tested for
    // again; it then counts as not marked.
    return record && record->offers_tls;
}

TEST(SlpDiscoveryTls, OnlyServersThatSayTheyOfferTlsAreMarked) {
    struct TlsCase {
        const char* description;
        std::optional<std::string> attributes;
        std::uint16_t error;
        bool marked;
    };
    // The error case carries (tls=1) on purpose: the mark must stay off because of the code, even
    // though the list alone would have set it.
    const TlsCase cases[] = {
        {"tls=1", "(tls=1)", 0, true},
        {"tls=1 among others, its tag in capitals", "(site=lab),(TLS=1)", 0, true},
        {"tls=0", "(tls=0)", 0, false},
        {"attributes without tls", "(site=lab)", 0, false},
        {"an empty list", "", 0, false},
        {"an error code", "(tls=1)", 4, false},
        {"no answer to the attribute request at all", std::nullopt, 0, false},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.description);
        Responder agent(announcing({URL_1, URL_2}, c.attributes, c.error));
        discovery::DiscoveryState state;
        discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for({&agent}, {300})), nullptr);
        // Both servers must be listed in each case, with an error or no answer too: the attributes
        // decide the mark, not whether a server is found.
        ASSERT_EQ(state.server_count, 2u);
        EXPECT_EQ(marked(state, "SRV1"), c.marked);
        EXPECT_EQ(marked(state, "SRV2"), c.marked);
    }
}

// Each agent answers for the other's URL with an empty list first: the list that says something wins.
TEST(SlpDiscoveryTls, AnEmptyListFromOneAgentDoesNotHideTheOtherAgentsAnswer) {
    Responder plain(announcing({URL_1}, "(tls=0)"));
    Responder private_one(announcing({URL_2}, "(tls=1)"));
    discovery::DiscoveryState state;
    discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for({&plain, &private_one}, {2000})),
                                  nullptr);
    ASSERT_EQ(state.server_count, 2u);
    EXPECT_FALSE(marked(state, "SRV1"));
    // For URL_2 the plain agent sends an empty list and the other one (tls=1). This fails if an
    // empty list is taken as the final word on a server.
    EXPECT_TRUE(marked(state, "SRV2"));
}

// Servers of the original kind never answer: they cost one wait of the first timeout in all, not
// one each nor the whole schedule, and each is asked once.
TEST(SlpDiscoveryTls, UnansweredAttributeRequestsCostOneShortWaitInAll) {
    std::vector<std::string> urls;
    // Forty servers named OLD0 to OLD39 on ports 3000 to 3039, so that waits added up one by one
    // would be plain to see in the total time.
    for (int i = 0; i < 40; ++i) urls.push_back("service:rconsole.novell://127.0.0.1:" + std::to_string(3000 + i) + ";OLD" + std::to_string(i));
    Responder agent(announcing(urls, std::nullopt));
    discovery::DiscoveryState state;
    const auto started = std::chrono::steady_clock::now();
    discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for({&agent}, {200, 60000})), nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(state.server_count, urls.size());
    // 40 waits of 200 ms one after the other would be 8 s; the schedule's second wait a minute.
    EXPECT_LT(took, std::chrono::seconds(4));
    // One Service Request and 40 Attribute Requests make 41; a repeat for some server would push
    // the count above that.
    EXPECT_EQ(agent.requests(1 + urls.size()).size(), 1 + urls.size());
}

TEST(SlpDiscoveryTls, AStopWhileTheServersAreAskedEndsThePassAndKeepsThem) {
    Event stop;
    // The wrapped answer function is kept inside the lambda, which outlives this statement, while
    // the stop is held by reference and so is declared first.
    Responder agent([&stop, announce = announcing({URL_1, URL_2}, std::nullopt)](const SeenRequest& request, int index) {
        // Setting the stop only at an Attribute Request means the URL list has already been
        // delivered, so the pass is cut short in its second stage.
        if (request.bytes[1] == SLP_ATTRRQST) stop.set();
        return announce(request, index);
    });
    discovery::DiscoveryState state;
    const auto started = std::chrono::steady_clock::now();
    // A timeout of 60000 ms is far beyond the test's bound, so only the stop can end the pass in
    // time. Both servers still count, though neither answered about its attributes.
    discovery::run_discovery_pass(state, discovery::slp_service_lookup(config_for({&agent}, {60000})), &stop);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(BOUND_MS));
    EXPECT_EQ(state.server_count, 2u);
}

}  // namespace
}  // namespace varnel::platform
