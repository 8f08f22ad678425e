// rtnetlink requests with their acknowledgements, and interface flags through ioctl.
#include "support/netlink_config.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnel::test {
namespace {

// Configures interfaces, addresses and routes in the calling thread's network namespace. Each
// public function returns an empty string on success, otherwise a text naming the step that failed
// and usually the system's error. Apart from the interface flags, set by ioctl, the changes go
// through a Request, which gathers headers and attributes in one byte vector, sends them over a
// netlink socket of its own and waits for the kernel's verdict. Attributes land in call order, and
// nests must be closed, innermost first, before send().
std::string error_text(int error) { return std::strerror(error); }

// A request under construction: the netlink header, the family header, then attributes.
class Request {
public:
    template <typename FamilyHeader>
    Request(std::uint16_t type, std::uint16_t flags, const FamilyHeader& family) {
        bytes_.resize(NLMSG_LENGTH(sizeof family));
        nlmsghdr header{};
        header.nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer a success too; without it send() would wait in vain
        // after each request that worked.
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        // A constant will do, as each socket carries a single request and no replies need telling
        // apart.
        header.nlmsg_seq = 1;
        std::memcpy(bytes_.data(), &header, sizeof header);
        std::memcpy(&bytes_[NLMSG_LENGTH(0)], &family, sizeof family);
    }

    void add(std::uint16_t type, const void* data, std::size_t size) {
        const std::size_t at = NLMSG_ALIGN(bytes_.size());
        // The buffer grows by the padded size while the attribute records the unpadded one. The
        // text "eth0" with its NUL has 5 bytes: the recorded length is 9, the space taken 12, and
        // resize fills the padding with zeros.
        bytes_.resize(at + RTA_ALIGN(RTA_LENGTH(size)));
        const rtattr attribute{static_cast<std::uint16_t>(RTA_LENGTH(size)), type};
        std::memcpy(&bytes_[at], &attribute, sizeof attribute);
        // An empty attribute, as open_nest makes, has a null data pointer and no payload byte to
        // index.
        if (size > 0) std::memcpy(&bytes_[at + RTA_LENGTH(0)], data, size);
    }
    void add_text(std::uint16_t type, const std::string& text) { add(type, text.c_str(), text.size() + 1); }
    template <typename Value>
    void add_value(std::uint16_t type, const Value& value) { add(type, &value, sizeof value); }
    // Raw bytes inside a nest (the peer's ifinfomsg), aligned like an attribute's payload.
    template <typename Value>
    void add_raw(const Value& value) {
        const std::size_t at = NLMSG_ALIGN(bytes_.size());
        bytes_.resize(at + NLMSG_ALIGN(sizeof value));
        std::memcpy(&bytes_[at], &value, sizeof value);
    }

    // A nested attribute: its length is set when it is closed.
    std::size_t open_nest(std::uint16_t type) {
        const std::size_t at = NLMSG_ALIGN(bytes_.size());
        add(type, nullptr, 0);
        // An offset rather than a pointer, because later additions may move the vector's storage.
        return at;
    }
    void close_nest(std::size_t at) {
        // Covers the nest's own 4-byte header and everything added since. A nest holding only the
        // text "veth" (5 bytes with NUL, 12 as an attribute) gets 4 + 12 = 16.
        const auto length = static_cast<std::uint16_t>(bytes_.size() - at);
        std::memcpy(&bytes_[at], &length, sizeof length);
    }

    // Sends the request and waits (bounded) for the kernel's acknowledgement.
    std::string send(const std::string& what) {
        const auto length = static_cast<std::uint32_t>(bytes_.size());
        // The total length is the first field of the netlink header and is known only now, so it
        // is copied over the start of the buffer.
        std::memcpy(bytes_.data(), &length, sizeof length);
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return "netlink socket: " + error_text(errno);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        std::string failure;
        alignas(nlmsghdr) char answer[4096];
        pollfd ready{fd, POLLIN, 0};
        if (sendto(fd, bytes_.data(), bytes_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                   sizeof kernel) != static_cast<ssize_t>(bytes_.size())) {
            failure = what + ": send: " + error_text(errno);
        } else if (poll(&ready, 1, 2000) != 1) {
            failure = what + ": no acknowledgement from the kernel";
        } else {
            const ssize_t got = recv(fd, answer, sizeof answer, 0);
            const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
            // The cast to a signed type matters: a failed recv gives -1, which an unsigned
            // comparison would take for a huge length. The header is looked at only once the size
            // fits.
            if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
                reply->nlmsg_type != NLMSG_ERROR) {
                failure = what + ": unexpected answer from the kernel";
            } else if (const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error) {
                failure = what + ": " + error_text(-error);
            }
        }
        close(fd);
        return failure;
    }

private:
    std::vector<char> bytes_;
};

}  // namespace

std::string bring_up_interface(const std::string& name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket for SIOCSIFFLAGS: " + error_text(errno);
    ifreq request{};
    // One byte less than the field, so the zeroed request keeps its closing NUL; longer names are
    // cut to 15 characters.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    std::string failure;
    // SIOCSIFFLAGS replaces the whole set of flags, so the present ones are read first and the new
    // ones added to them.
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = "SIOCGIFFLAGS " + name + ": " + error_text(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            failure = "SIOCSIFFLAGS " + name + ": " + error_text(errno);
        }
    }
    close(fd);
    return failure;
}

std::string add_veth_pair(const std::string& name, const std::string& peer, int peer_namespace_fd) {
    // With NLM_F_EXCL a name already taken is an error instead of a change to the existing
    // interface.
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifinfomsg{});
    request.add_text(IFLA_IFNAME, name);
    const std::size_t link_info = request.open_nest(IFLA_LINKINFO);
    request.add_text(IFLA_INFO_KIND, "veth");
    const std::size_t info_data = request.open_nest(IFLA_INFO_DATA);
    const std::size_t peer_info = request.open_nest(VETH_INFO_PEER);
    // The peer is described like a link request of its own: first this header, then its
    // attributes, so it must come before the name and the namespace.
    request.add_raw(ifinfomsg{});
    request.add_text(IFLA_IFNAME, peer);
    // Puts the far end straight into the other namespace; the descriptor must stay open until
    // send() returns.
    request.add_value(IFLA_NET_NS_FD, static_cast<std::uint32_t>(peer_namespace_fd));
    request.close_nest(peer_info);
    request.close_nest(info_data);
    request.close_nest(link_info);
    return request.send("RTM_NEWLINK veth " + name + " peer " + peer);
}

std::string add_ipv4_address(const std::string& name, std::uint32_t address, int prefix_length) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return "if_nametoindex(" + name + "): " + error_text(errno);
    ifaddrmsg family{};
    family.ifa_family = AF_INET;
    family.ifa_prefixlen = static_cast<std::uint8_t>(prefix_length);
    family.ifa_scope = RT_SCOPE_UNIVERSE;
    family.ifa_index = index;
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, family);
    const in_addr local{htonl(address)};
    // Netlink wants the address in network byte order, while callers pass host order. On a
    // broadcast link such as veth both attributes carry the interface's own address; they would
    // differ only on a point-to-point one.
    request.add_value(IFA_LOCAL, local);
    request.add_value(IFA_ADDRESS, local);
    return request.send("RTM_NEWADDR on " + name);
}

std::string add_route(std::uint32_t destination, int prefix_length, const std::string& name,
                      std::uint32_t source) {
    const std::uint32_t index = if_nametoindex(name.c_str());
    if (index == 0) return "if_nametoindex(" + name + "): " + error_text(errno);
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_dst_len = static_cast<std::uint8_t>(prefix_length);
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_protocol = RTPROT_BOOT;
    // Link scope says that the destinations are reached directly on the interface, so no gateway
    // is given.
    route.rtm_scope = RT_SCOPE_LINK;
    route.rtm_type = RTN_UNICAST;
    Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
    request.add_value(RTA_DST, in_addr{htonl(destination)});
    // The source matters where the interface's address is host-scoped (lo's 127.0.0.1):
    // without it the kernel would send from 0.0.0.0.
    request.add_value(RTA_PREFSRC, in_addr{htonl(source)});
    request.add_value(RTA_OIF, index);
    return request.send("RTM_NEWROUTE via " + name);
}

}  // namespace varnel::test
