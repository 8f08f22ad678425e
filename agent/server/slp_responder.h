// The agent's SLP sockets: unicast requests on the --slp address and, on the SLP port, the
// multicast group on the chosen interfaces, each answered from the address it reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace varnel::agent {

// Where the agent answers SLP Service Requests for its service (UDP; host order). On the SLP
// port it also answers the multicast group's requests on the interfaces.
struct SlpEndpoint {
    std::uint32_t address = 0x7F000001;
    std::uint16_t port = 0;  // 0: the system picks one
    std::vector<std::string> interfaces;  // empty: the one holding the address, or all for 0.0.0.0
};

class SlpResponder {
public:
    // Binds the unicast socket and, when the port is the SLP port, joins the multicast group on
    // the endpoint's interfaces (by default the one holding its address, or every interface
    // that is up and can multicast when the address is 0.0.0.0). The announced URL names
    // listen_address, or, when that is 0.0.0.0, the address each request reached. Throws
    // std::runtime_error with a message for the operator. The attributes answer Attribute
    // Requests, e.g. "(tls=1)".
    SlpResponder(const SlpEndpoint& endpoint, std::uint32_t listen_address,
                 std::uint16_t listen_port, std::string server_name, std::string attributes = {});

    std::uint16_t port() const { return port_; }
    // The unicast socket, then the group socket (-1 when the agent does not multicast).
    int unicast_fd() const { return unicast_.get(); }
    int group_fd() const { return group_.get(); }
    // The interfaces whose group membership the agent holds, for the log.
    const std::vector<std::string>& group_interfaces() const { return group_interfaces_; }

    // Answers the requests queued on one of the two sockets; a bounded number per call, since
    // datagrams come from anyone. Each is only parsed and answered, never trusted further.
    void answer_queued(int fd);

private:
    // False when nothing was queued.
    bool answer_one(int fd, bool group);

    platform::UniqueFd unicast_;
    platform::UniqueFd group_;
    std::uint32_t slp_address_;     // host order; 0 means the address a request reached
    std::uint32_t listen_address_;  // host order
    std::uint16_t listen_port_;
    std::uint16_t port_ = 0;
    std::string server_name_;
    std::string attributes_;
    std::vector<std::string> group_interfaces_;
};

}  // namespace varnel::agent
