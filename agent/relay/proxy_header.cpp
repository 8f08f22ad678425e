// Writing the PROXY protocol's version 2 header.
#include "agent/relay/proxy_header.h"

namespace varnel::agent {

namespace {

constexpr std::uint8_t VERSION_2_PROXY = 0x21;  // version 2 in the high nibble, command PROXY
constexpr std::uint8_t TCP_OVER_IPV4 = 0x11;    // family AF_INET, protocol STREAM
constexpr std::uint16_t IPV4_ADDRESSES = 12;    // two addresses and two ports

void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::vector<std::uint8_t> build_proxy_v2_header(std::uint32_t client_address, std::uint16_t client_port,
                                                std::uint32_t relay_address, std::uint16_t relay_port) {
    std::vector<std::uint8_t> header(PROXY_V2_SIGNATURE.begin(), PROXY_V2_SIGNATURE.end());
    header.push_back(VERSION_2_PROXY);
    header.push_back(TCP_OVER_IPV4);
    put_be(header, IPV4_ADDRESSES, 2);
    put_be(header, client_address, 4);
    put_be(header, relay_address, 4);
    put_be(header, client_port, 2);
    put_be(header, relay_port, 2);
    return header;
}

}  // namespace varnel::agent
