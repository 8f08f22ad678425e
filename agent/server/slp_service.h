// The agent's answers to SLP Service Requests: it acts as a Directory Agent that knows one
// service, itself, so that clients configured with its address find it without multicast.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace varnel::agent {

struct SlpAnnouncement {
    std::string url;          // service:rconsole.novell://ADDR:PORT;NAME
    std::string own_address;  // dotted; a request listing it as a previous responder gets no answer
    std::string attributes;   // the Attribute Reply's list, e.g. "(tls=1)"
};

// The URL clients parse: the name after the last ';', the port after the last ':'.
std::string slp_service_url(std::uint32_t address, std::uint16_t port, const std::string& name);

// The reply datagram for one received datagram; empty when it deserves none. A unicast request
// that asks for another service gets an empty list, one for other scopes an error; multicast
// requests are answered only when the answer holds the URL (RFC 2608 section 6.3). A request
// that came to the multicast group counts as multicast whatever its flag says.
std::vector<std::uint8_t> answer_service_request(std::span<const std::uint8_t> datagram,
                                                 const SlpAnnouncement& announcement,
                                                 bool sent_to_group = false);

// The reply to an Attribute Request for the announced URL (or for the service type, which
// RFC 2608 allows in its place): the announcement's attributes. Unicast requests for another URL
// get an empty list; multicast ones, and every other datagram, get nothing.
std::vector<std::uint8_t> answer_attribute_request(std::span<const std::uint8_t> datagram,
                                                   const SlpAnnouncement& announcement,
                                                   bool sent_to_group = false);

}  // namespace varnel::agent
