// Receiving SLP requests with the address they reached (IP_PKTINFO) and answering from it, so
// that a user agent tells this agent apart from the others by the reply's source, as its
// previous-responder list needs.
#include "agent/server/slp_responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "agent/common/agent_log.h"
#include "agent/common/listener.h"
#include "agent/server/slp_service.h"
#include "platform/slp/slp_config.h"
#include "platform/socket.h"

namespace varnel::agent {

using platform::UniqueFd;

namespace {

// Requests beyond this number stay in the socket's queue for the next call, so a flood of
// datagrams cannot hold the caller here.
constexpr int REQUESTS_PER_CALL = 16;
// A UDP length field has 16 bits, so no datagram is longer than this and recvmsg does not cut one
// short.
constexpr std::size_t DATAGRAM_MAX = 65535;  // bytes

std::uint32_t slp_group() {
    std::uint32_t group = 0;
    platform::parse_ipv4_address(platform::SLP_MULTICAST_GROUP, group);
    return group;
}

// Asks for the arrival address of every datagram, and keeps a wildcard-bound socket from
// receiving the groups that other sockets of the process join.
void prepare_for_pktinfo(int fd) {
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

// The name serves error messages and the log; the index is what the group join takes.
struct Interface {
    std::string name;
    unsigned index;
};

// The interfaces to join the group on: the named ones; else the one holding the address;
// else, for 0.0.0.0, every interface that is up and can multicast.
std::vector<Interface> choose_group_interfaces(const std::vector<std::string>& names, std::uint32_t address) {
    std::vector<Interface> chosen;
    for (const std::string& name : names) {
        const unsigned index = ::if_nametoindex(name.c_str());
        // if_nametoindex gives 0 for an unknown name. One wrong name fails the whole choice, even
        // when the others exist.
        if (index == 0) throw std::runtime_error("no network interface called " + name);
        chosen.push_back({name, index});
    }
    // Named interfaces win outright: the address is not compared with theirs.
    if (!chosen.empty()) return chosen;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::runtime_error("cannot list the network interfaces");
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists one entry per address, and ifa_addr is null for an interface that has
        // none.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in inet{};
        std::memcpy(&inet, entry->ifa_addr, sizeof inet);
        // The flags count only for address 0. With 0x7F000001 the loopback interface is chosen by
        // its address even if it is not flagged for multicast. The kernel's address is in network
        // order and `address` in host order, hence ntohl.
        const bool wanted = address == 0
                                ? (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_MULTICAST)
                                : ntohl(inet.sin_addr.s_addr) == address;
        // An interface with two IPv4 addresses comes up twice in the list, and joining the group
        // on it a second time would fail.
        const bool known = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const Interface& seen) { return seen.name == entry->ifa_name; });
        if (wanted && !known) chosen.push_back({entry->ifa_name, ::if_nametoindex(entry->ifa_name)});
    }
    ::freeifaddrs(list);
    if (chosen.empty()) {
        throw std::runtime_error(address == 0 ? "no interface is up and can multicast"
                                              : "no interface holds " + platform::format_ipv4_address(address));
    }
    return chosen;
}

// The socket is bound to the group's own address, so on Linux it receives only what was sent to
// the group. answer_queued relies on this: the descriptor a request came in on tells whether it
// was multicast. One failed join throws, so the agent does not run with only part of the chosen
// interfaces.
UniqueFd join_group(const std::vector<Interface>& interfaces) {
    // Every agent of the machine that listens to the group gets its own copy of each request.
    platform::Socket socket = platform::Socket::bind_udp(slp_group(), platform::SLP_PORT);
    if (!socket.valid()) {
        throw std::runtime_error("cannot listen to the SLP multicast group: " + socket_failure_text());
    }
    for (const Interface& interface : interfaces) {
        if (socket.join_multicast_group(slp_group(), interface.index) != 0) {
            throw std::runtime_error("cannot join the SLP multicast group on " + interface.name + ": " +
                                     socket_failure_text());
        }
    }
    UniqueFd fd(static_cast<int>(socket.release_native()));
    prepare_for_pktinfo(fd.get());
    return fd;
}

// The local address the datagram reached: for a multicast one, the arrival interface's address.
std::optional<std::uint32_t> arrival_address(msghdr& message) {
    // The kernel attaches this control data only when IP_PKTINFO is on (see prepare_for_pktinfo);
    // without it the result is empty.
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != IPPROTO_IP || control->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(control), sizeof info);
        // ipi_spec_dst is the machine's own address. ipi_addr would be the datagram's destination,
        // which for a multicast request is the group and cannot be a reply's source.
        return ntohl(info.ipi_spec_dst.s_addr);
    }
    return std::nullopt;
}

// `source` is in host order. Sending is a single attempt: when the socket's buffer is full,
// MSG_DONTWAIT gives the reply up instead of blocking.
void send_from(int fd, std::uint32_t source, const std::vector<std::uint8_t>& reply, const sockaddr_in& to) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec part{const_cast<std::uint8_t*>(reply.data()), reply.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this;
    // otherwise it gives null.
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // ipi_ifindex stays 0: only the source address is fixed, and routing picks the interface.
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ::sendmsg(fd, &message, MSG_DONTWAIT);
}

}  // namespace

SlpResponder::SlpResponder(const SlpEndpoint& endpoint, std::uint32_t listen_address,
                           std::uint16_t listen_port, std::string server_name, std::string attributes)
    : slp_address_(endpoint.address), listen_address_(listen_address), listen_port_(listen_port),
      server_name_(std::move(server_name)), attributes_(std::move(attributes)) {
    unicast_ = bind_udp(endpoint.address, endpoint.port, port_);
    prepare_for_pktinfo(unicast_.get());
    // On any other port group_ stays empty, and group_fd() gives -1.
    if (endpoint.port != platform::SLP_PORT) return;
    const auto interfaces = choose_group_interfaces(endpoint.interfaces, endpoint.address);
    group_ = join_group(interfaces);
    for (const Interface& interface : interfaces) group_interfaces_.push_back(interface.name);
}

void SlpResponder::answer_queued(int fd) {
    if (fd != unicast_.get() && fd != group_.get()) return;
    for (int i = 0; i < REQUESTS_PER_CALL; ++i) {
        if (!answer_one(fd, fd == group_.get())) return;
    }
}

// True means a datagram was taken from the queue, answered or not, so a malformed one does not
// keep answer_queued from those behind it.
bool SlpResponder::answer_one(int fd, bool group) {
    std::vector<std::uint8_t> buffer(DATAGRAM_MAX);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (count < 0) return false;

    // Answer from the --slp address, or else from the one the request reached.
    const std::uint32_t source = slp_address_ != 0 ? slp_address_ : arrival_address(message).value_or(0);
    // With no address to answer from, the request is dropped, but it still counts as taken.
    if (source == 0) return true;
    const std::uint32_t announced = listen_address_ != 0 ? listen_address_ : source;
    const SlpAnnouncement announcement{slp_service_url(announced, listen_port_, server_name_),
                                       platform::format_ipv4_address(source), attributes_};
    const std::span datagram(buffer.data(), static_cast<std::size_t>(count));
    // An empty reply can mean another kind of message or a deliberate silence, so the attribute
    // parser gets the same datagram and decides for itself.
    auto reply = answer_service_request(datagram, announcement, group);
    if (reply.empty()) reply = answer_attribute_request(datagram, announcement, group);
    // Group requests are answered through the unicast socket too, because the group socket is
    // bound to a multicast address.
    if (!reply.empty()) send_from(unicast_.get(), source, reply, from);
    return true;
}

}  // namespace varnel::agent
