// Address texts read and written the same on every system: the IPv6 forms, what is refused, the
// canonical form, and the carried IPv4 addresses that must be judged as IPv4.
#include "platform/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::platform {
namespace {

struct ParseCase {
    const char* text;
    const char* canonical;  // nullptr: refused
};

TEST(IpAddressText, ReadsTheIpv6FormsAndRefusesTheRest) {
    const ParseCase cases[] = {
        {"::1", "::1"},
        {"::", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:DB8::A", "2001:db8::a"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
        {"2001:db8::1:0:0:0:1", "2001:db8:0:1::1"},      // the longer run, not the first
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"1::", "1::"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"::FFFF:7f00:1", "::ffff:127.0.0.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"127.0.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},  // IPv4 keeps the forms it always took
        {"[::1]", nullptr},       // brackets belong to host:port texts
        {"fe80::1%lo", nullptr},  // zone ids are not addresses here
        {"fe80::1%1", nullptr},
        {":::", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4::5:6:7:8", nullptr},  // "::" must stand for a zero group
        {"12345::", nullptr},
        {"::g", nullptr},
        {":1::", nullptr},
        {"1::2:", nullptr},
        {"::1 ", nullptr},
        {"::ffff:127.0.0.01", nullptr},  // the dotted tail is strict decimal
        {"::ffff:127.0.0", nullptr},
        {"::127.0.0.1:1", nullptr},
        {"", nullptr},
        {"localhost", nullptr},
    };
    for (const ParseCase& c : cases) {
        IpAddress address;
        const bool parsed = parse_ip_address(c.text, address);
        EXPECT_EQ(parsed, c.canonical != nullptr) << '"' << c.text << '"';
        if (parsed && c.canonical) {
            EXPECT_EQ(format_ip_address(address), c.canonical) << c.text;
        }
    }
}

TEST(IpAddressText, AnEndpointTakesBracketsOnlyForIpv6) {
    IpAddress ipv6;
    ASSERT_TRUE(parse_ip_address("::1", ipv6));
    EXPECT_EQ(format_ip_endpoint(ipv6, 2034), "[::1]:2034");
    EXPECT_EQ(format_ip_endpoint(IpAddress(0x7F000001), 2034), "127.0.0.1:2034");
}

IpAddress address_of(const char* text) {
    IpAddress address;
    EXPECT_TRUE(parse_ip_address(text, address)) << text;
    return address;
}

// A dual-stack listener sees an IPv4 peer as ::ffff:a.b.c.d: anything that looks at it without
// unmapping would take 127.0.0.1 for a stranger.
TEST(IpAddressJudgement, CarriedIpv4AddressesCountAsTheirIpv4Address) {
    struct Case {
        const char* text;
        bool loopback;
        bool unspecified;
        const char* unmapped;
        const char* group;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, "127.0.0.1", "127.0.0.1"},
        {"127.9.8.7", true, false, "127.9.8.7", "127.9.8.7"},
        {"::ffff:127.0.0.1", true, false, "127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", false, false, "10.1.2.3", "10.1.2.3"},
        {"::1", true, false, "::1", "::"},
        {"::", false, true, "::", "::"},
        {"0.0.0.0", false, true, "0.0.0.0", "0.0.0.0"},
        {"::ffff:0.0.0.0", false, true, "0.0.0.0", "0.0.0.0"},
        {"::2", false, false, "::2", "::"},
        {"::127.0.0.1", false, false, "::7f00:1", "::"},  // the old compatible form carries nothing
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", false, false, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
    };
    for (const Case& c : cases) {
        const IpAddress address = address_of(c.text);
        EXPECT_EQ(address.is_loopback(), c.loopback) << c.text;
        EXPECT_EQ(address.is_unspecified(), c.unspecified) << c.text;
        EXPECT_EQ(format_ip_address(address.unmapped()), c.unmapped) << c.text;
        EXPECT_EQ(format_ip_address(address_group(address)), c.group) << c.text;
    }
    EXPECT_EQ(address_of("::ffff:127.0.0.1").unmapped(), IpAddress(0x7F000001));
    EXPECT_NE(address_of("::ffff:127.0.0.1"), IpAddress(0x7F000001)) << "unmapping is the caller's step";
}

TEST(IpAddressJudgement, PrefixesMatchTheirOwnFamilyBitByBit) {
    struct Case {
        const char* prefix;  // nullptr below: refused
        const char* address;
        bool within;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.4.0/22", "192.168.7.255", true},
        {"192.168.4.0/22", "192.168.8.0", false},
        {"fd00::/8", "fdff::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::1", "::1", true},  // no bits given: the whole address
        {"::1", "::2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // never across families
        {"::/0", "10.0.0.1", false},
    };
    for (const Case& c : cases) {
        IpAddress network;
        unsigned bits = 0;
        ASSERT_TRUE(parse_ip_prefix(c.prefix, network, bits)) << c.prefix;
        EXPECT_EQ(address_of(c.address).within(network, bits), c.within) << c.prefix << " " << c.address;
    }
    for (const char* bad : {"10.0.0.0/33", "::/129", "::/", "::/x", "10.0.0.0/8/8", "/8", "fe80::%lo/64"}) {
        IpAddress network;
        unsigned bits = 0;
        EXPECT_FALSE(parse_ip_prefix(bad, network, bits)) << bad;
    }
}

TEST(IpAddressJudgement, NetworkOfKeepsTheLeadingBitsAndTheFamily) {
    struct Case {
        const char* address;
        unsigned bits;
        const char* network;
    };
    const Case cases[] = {
        {"192.0.2.77", 24, "192.0.2.0"},
        {"10.127.200.1", 9, "10.0.0.0"},
        {"10.255.255.255", 0, "0.0.0.0"},
        {"10.1.2.3", 32, "10.1.2.3"},
        {"10.1.2.3", 200, "10.1.2.3"},  // past the family's bits: all of them
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::"},
        {"2001:db8:ffff::1", 33, "2001:db8:8000::"},
        {"::ffff:10.1.2.3", 120, "::ffff:10.1.2.0"},  // carried addresses stay as they are
    };
    for (const Case& c : cases) {
        const IpAddress address = address_of(c.address);
        const IpAddress network = address.network_of(c.bits);
        EXPECT_EQ(format_ip_address(network), c.network) << c.address << "/" << c.bits;
        EXPECT_EQ(network.family(), address.family()) << c.address;
        EXPECT_TRUE(address.within(network, c.bits)) << c.address;
    }
    EXPECT_EQ(std::hash<IpAddress>{}(address_of("10.1.2.3").network_of(24)),
              std::hash<IpAddress>{}(address_of("10.1.2.200").network_of(24)));
}

// The networks that the agent's --trust-relay and the relay's --allow name: read the same way
// (short IPv4 forms included), and matched against a peer as it is judged, unmapped.
TEST(IpNetworkList, HoldsItsNetworkAndNothingElse) {
    struct Case {
        const char* network;
        const char* inside;
        const char* outside;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.8"},
        {"192.0.2.0/24", "192.0.2.255", "192.0.3.0"},
        {"10.0.0.0/9", "10.127.0.1", "10.128.0.1"},
        {"10.1/16", "10.0.200.3", "10.1.0.1"},  // the short form's last part fills the rest: 10.0.0.1
        {"0.0.0.0/0", "203.0.113.9", "2001:db8::1"},
        {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
        {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.6"},
        {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", "11.0.0.1"},
        {"::/0", "2001:db8::1", "::ffff:192.0.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network);
        IpNetwork network;
        ASSERT_TRUE(parse_ip_network(c.network, network));
        EXPECT_TRUE(network.contains(address_of(c.inside)));
        EXPECT_FALSE(network.contains(address_of(c.outside)));
    }
    for (const char* bad : {"::ffff:0:0/95", "10.0.0.0/33", "relay.example", ""}) {
        IpNetwork network;
        EXPECT_FALSE(parse_ip_network(bad, network)) << bad;
    }
}

}  // namespace
}  // namespace varnel::platform
