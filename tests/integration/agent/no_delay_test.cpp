// Every TCP connection that the client, the agent and the relay open or accept sends without
// delay (Nagle's algorithm off): a key typed while an acknowledgement is still unanswered must not
// wait for the peer's delayed ACK. Read from the sockets themselves, found in this process's
// descriptor table by their ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "agent_test_client.h"
#include "platform/slp/slp_stream.h"
#include "protocol/connection.h"
#include "protocol/session.h"
#include "support/loopback_server.h"

namespace varnel::agent::test {
namespace {

struct ConnectedTcpSocket {
    std::uint16_t local_port;
    std::uint16_t peer_port;
    bool no_delay;
};

std::optional<ConnectedTcpSocket> connected_tcp_socket(int fd) {
    int protocol = 0;
    socklen_t length = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) {
        return std::nullopt;
    }
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return std::nullopt;
    }
    int no_delay = 0;
    length = sizeof no_delay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
    return ConnectedTcpSocket{ntohs(local.sin_port), ntohs(peer.sin_port), no_delay != 0};
}

// The connected TCP sockets of this process that the filter picks.
std::vector<ConnectedTcpSocket> sockets_where(const std::function<bool(const ConnectedTcpSocket&)>& picked) {
    std::vector<ConnectedTcpSocket> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (auto socket = connected_tcp_socket(fd); socket && picked(*socket)) found.push_back(*socket);
    }
    return found;
}

// Exactly one socket matches, and it sends without delay.
void expect_one_without_delay(const char* what, const std::function<bool(const ConnectedTcpSocket&)>& picked) {
    SCOPED_TRACE(what);
    const auto found = sockets_where(picked);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].no_delay);
}

TEST(NoDelay, TheClientsConnectionSendsWithoutDelay) {
    varnel::test::LoopbackServer server;
    protocol::session_create();
    ASSERT_EQ(protocol::open_connection(varnel::test::LOOPBACK_ADDRESS, server.port()), 0);
    ASSERT_TRUE(server.wait_for_client());
    expect_one_without_delay("client to server", [&](const auto& s) { return s.peer_port == server.port(); });
    protocol::session_close();
    protocol::session_release();
}

TEST(NoDelay, TheAgentAndBothSidesOfTheRelaySendWithoutDelay) {
    RunningAgent agent({shell_screen("Main", "exec sleep 600")});
    RunningRelay relay({{"127.0.0.1", agent.port()}});
    TestClient client(relay.port());
    auto ready = client.next();
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->type, protocol::PROXY_READY);
    client.send(*protocol::build_proxy_connect("127.0.0.1", agent.port(), false));
    ASSERT_TRUE(client.log_in());  // the whole path is up: relay accepted, connected on, agent accepted

    const std::uint16_t agent_port = agent.port(), relay_port = relay.port();
    expect_one_without_delay("the agent's accepted side", [&](const auto& s) { return s.local_port == agent_port; });
    expect_one_without_delay("the relay's accepted side", [&](const auto& s) { return s.local_port == relay_port; });
    expect_one_without_delay("the relay's side to the agent", [&](const auto& s) { return s.peer_port == agent_port; });
}

TEST(NoDelay, TheDirectoryAgentExchangeOverTcpSendsWithoutDelay) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    auto exchange = std::async(std::launch::async, [port] {
        const std::vector<std::uint8_t> request(16, 0);
        return platform::slp_exchange_over_tcp(platform::ipv4_loopback, port, request, nullptr,
                                               std::chrono::steady_clock::now() + std::chrono::milliseconds(BOUND_MS));
    });
    pollfd incoming{listener, POLLIN, 0};
    ASSERT_EQ(poll(&incoming, 1, BOUND_MS), 1);
    const int accepted = accept(listener, nullptr, nullptr);
    // The exchange holds its socket until an answer or the end comes.
    expect_one_without_delay("user agent to directory agent", [&](const auto& s) { return s.peer_port == port; });
    close(accepted);
    EXPECT_EQ(exchange.get().end, platform::SlpStreamEnd::failed);
    close(listener);
}

}  // namespace
}  // namespace varnel::agent::test
