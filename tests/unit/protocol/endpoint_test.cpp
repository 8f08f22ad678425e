// Endpoint selection: which address and port a server text, a caller's port and a relay text
// lead to, and the texts of the names that do not resolve. Numeric addresses and names that the
// resolver refuses without asking anyone keep these tests off the network.
#include <gtest/gtest.h>
#include <netdb.h>
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "platform/error_slot.h"
#include "protocol/connection.h"

namespace varnel::protocol {
namespace {

// The address as a number with its first part in the top byte: 0x7F is 127, so 0x7F000001 reads
// 127.0.0.1.
constexpr std::uint32_t ADDRESS_127_0_0_1 = 0x7F000001;
constexpr std::uint32_t ADDRESS_127_0_0_3 = 0x7F000003;

struct SplitCase {
    const char* text;
    const char* host;
    std::uint16_t port;
    // Tells "host" from "host:". Both give port 0, but only the second has a port text, and that
    // decides later whether the caller's port may step in.
    bool had_port;
};

TEST(SplitEndpoint, CutsAtTheLastColon) {
    // In "a:b:2040" the first colon stays in the host, because the text as a whole is no IPv6
    // address and only the last colon cuts.
    const SplitCase cases[] = {
        {"host", "host", 0, false},
        {"host:2040", "host", 2040, true},
        {"host:", "host", 0, true},
        {"a:b:2040", "a:b", 2040, true},
        {":80", "", 80, true},
    };
    for (const SplitCase& test_case : cases) {
        const EndpointText split = split_endpoint(test_case.text);
        EXPECT_EQ(split.host, test_case.host) << test_case.text;
        EXPECT_EQ(split.port, test_case.port) << test_case.text;
        EXPECT_EQ(split.had_port, test_case.had_port) << test_case.text;
    }
}

// What a user types for IPv6: brackets before a port, a bare address without one. Anything
// the brackets do not frame is left whole for the resolver to refuse by name.
TEST(SplitEndpoint, TakesIpv6AddressesInBracketsOrWhole) {
    // The order of the rules shows in the rows: a complete bracket pair is taken first, then a
    // text that is an address as a whole, and only then the cut at the last colon. Cutting first
    // would turn "::1" into the host ":" with port 1.
    const SplitCase cases[] = {
        {"[::1]:2040", "::1", 2040, true},
        {"[::1]", "::1", 0, false},
        {"[::1]:", "::1", 0, true},
        {"[fe80::1%lo]:2040", "fe80::1%lo", 2040, true},  // split here, refused by the resolver
        {"[host]:2040", "host", 2040, true},
        {"::1", "::1", 0, false},
        {"2001:db8::7", "2001:db8::7", 0, false},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", 0, false},
        {"::1:2040", "::1:2040", 0, false},  // an address as a whole: the port needs brackets
        {"[::1", "[::1", 0, false},
        {"[::1]2040", "[::1]2040", 0, false},
        {"[::1]]:2040", "[::1]]:2040", 0, false},
        {"::g:2040", "::g", 2040, true},  // not an address: the last colon splits as before
    };
    for (const SplitCase& test_case : cases) {
        const EndpointText split = split_endpoint(test_case.text);
        EXPECT_EQ(split.host, test_case.host) << test_case.text;
        EXPECT_EQ(split.port, test_case.port) << test_case.text;
        EXPECT_EQ(split.had_port, test_case.had_port) << test_case.text;
    }
}

struct PortCase {
    const char* text;
    std::uint16_t port;
};

// The cut keeps the value modulo 65536: 65537 gives 1 and -1 gives 65535. The very long number
// first saturates at the largest long, whose low 16 bits are all ones, hence 65535 too. Text
// without leading digits gives 0.
TEST(ResolvePort, ReadsDecimalLikeStrtolAndKeepsTheLow16Bits) {
    const PortCase cases[] = {
        {"2040", 2040},  {" +80", 80},      {"80abc", 80}, {"65536", 0}, {"65537", 1},
        {"-1", 65535},   {"0", 0},          {"", 0},       {"no-such-service-here", 0},
        {"99999999999999999999", 65535},  // strtol saturates before the cut
    };
    for (const PortCase& test_case : cases) {
        EXPECT_EQ(resolve_port(test_case.text), test_case.port) << '"' << test_case.text << '"';
    }
}

struct EndpointCase {
    const char* name;
    const char* server_text;
    std::uint16_t caller_port;
    const char* relay_text;
    // 0 is success. In rows with any other result the address, port and relay fields are
    // placeholders, because the loop stops at the error text.
    int result;
    std::uint32_t address;
    std::uint16_t port;
    bool relay_in_use;
    const char* error;
};

// The error text lives in a slot outside these tests, so it is cleared on both sides: nothing left
// by an earlier test is read here, and nothing from here reaches a later one.
class SelectEndpoint : public ::testing::Test {
protected:
    void SetUp() override { platform::clear_error(); }
    void TearDown() override { platform::clear_error(); }
};

TEST_F(SelectEndpoint, PicksAddressAndPortFromTheTexts) {
    const EndpointCase cases[] = {
        {"the text's port beats the caller's", "127.0.0.1:2040", 5000, "", 0, ADDRESS_127_0_0_1,
         2040, false, ""},
        {"the caller's port without one in the text", "127.0.0.1", 5000, "", 0,
         ADDRESS_127_0_0_1, 5000, false, ""},
        {"no port at all gives the server default", "127.0.0.1", 0, "", 0, ADDRESS_127_0_0_1,
         2034, false, ""},
        {"an empty port text gives the default", "127.0.0.1:", 5000, "", 0, ADDRESS_127_0_0_1,
         2034, false, ""},
        {"port 0 gives the default", "127.0.0.1:0", 5000, "", 0, ADDRESS_127_0_0_1, 2034, false,
         ""},
        {"65536 wraps to 0 and gives the default", "127.0.0.1:65536", 5000, "", 0,
         ADDRESS_127_0_0_1, 2034, false, ""},
        {"address forms of inet_addr", "0x7f.1:7", 0, "", 0, ADDRESS_127_0_0_1, 7, false, ""},
        {"relay default port", "srv", 5000, "127.0.0.3", 0, ADDRESS_127_0_0_3, 2035, true, ""},
        {"relay with its own port", "srv:9", 0, "127.0.0.3:3000", 0, ADDRESS_127_0_0_3, 3000,
         true, ""},
        {"relay port 0 gives the relay default", "srv", 0, "127.0.0.3:0", 0, ADDRESS_127_0_0_3,
         2035, true, ""},
        {"behind a relay the server is not resolved", "no such host", 0, "127.0.0.3", 0,
         ADDRESS_127_0_0_3, 2035, true, ""},
        {"a host that does not resolve", "no such host:2040", 0, "", 1, 0, 0, false,
         "Unable to resolve hostname no such host"},
        {"two colons leave one in the host", "a:b:2040", 0, "", 1, 0, 0, false,
         "Unable to resolve hostname a:b"},
        {"the broadcast address is the failure value", "255.255.255.255", 0, "", 1, 0, 0, false,
         "Unable to resolve hostname 255.255.255.255"},
        {"a relay that does not resolve", "127.0.0.1", 0, "no such relay:3000", 1, 0, 0, false,
         "Unable to resolve proxy hostname no such relay"},
    };
    for (const EndpointCase& test_case : cases) {
        // Cleared for each row, so an empty text after a success proves that this call reported
        // nothing.
        platform::clear_error();
        Endpoint endpoint;
        ASSERT_EQ(select_endpoint(test_case.server_text, test_case.caller_port,
                                  test_case.relay_text, endpoint),
                  test_case.result)
            << test_case.name;
        EXPECT_EQ(platform::error_text(), test_case.error) << test_case.name;
        if (test_case.result != 0) continue;
        EXPECT_EQ(endpoint.address, test_case.address) << test_case.name;
        EXPECT_EQ(endpoint.port, test_case.port) << test_case.name;
        EXPECT_EQ(endpoint.relay_in_use, test_case.relay_in_use) << test_case.name;
    }
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and cannot be used in a function
// that returns one. A text that does not parse is therefore reported, and the address is returned
// all the same.
platform::IpAddress ipv6_address(const char* text) {
    platform::IpAddress address;
    EXPECT_TRUE(platform::parse_ip_address(text, address)) << text;
    return address;
}

TEST_F(SelectEndpoint, Ipv6ServerAndRelayTexts) {
    struct Case {
        const char* name;
        const char* server_text;
        const char* relay_text;
        int result;
        const char* address;
        std::uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"bracketed with a port", "[::1]:2040", "", 0, "::1", 2040, ""},
        {"bare, on the default port", "::1", "", 0, "::1", 2034, ""},
        {"a relay in brackets", "srv", "[::1]:3000", 0, "::1", 3000, ""},
        {"a bare relay address", "srv", "::1", 0, "::1", 2035, ""},
        {"a zone id is refused", "[fe80::1%lo]:2040", "", 1, nullptr, 0,
         "Unable to resolve hostname fe80::1%lo"},
        {"an open bracket is refused whole", "[::1", "", 1, nullptr, 0, "Unable to resolve hostname [::1"},
    };
    for (const Case& c : cases) {
        platform::clear_error();
        Endpoint endpoint;
        // The caller's port is 0 throughout, so a text without a port must end at the default:
        // 2034 for a server, 2035 for a relay.
        ASSERT_EQ(select_endpoint(c.server_text, 0, c.relay_text, endpoint), c.result) << c.name;
        EXPECT_EQ(platform::error_text(), c.error) << c.name;
        // Must come before the comparisons: refused rows have a null address, which must not reach
        // the parser.
        if (c.result != 0) continue;
        EXPECT_EQ(endpoint.address, ipv6_address(c.address)) << c.name;
        // A numeric address names one host, so the list holds that address and no other.
        EXPECT_EQ(endpoint.addresses, std::vector{ipv6_address(c.address)}) << c.name;
        EXPECT_EQ(endpoint.port, c.port) << c.name;
    }
}

TEST_F(SelectEndpoint, AServiceNameIsLookedUpInTheSystemsList) {
    const servent* telnet = getservbyname("telnet", "tcp");
    if (telnet == nullptr) GTEST_SKIP() << "no telnet entry in the services list";
    // s_port is an int holding the port in network byte order. It is copied out before
    // select_endpoint runs, because getservbyname returns storage that a later lookup may
    // overwrite.
    const std::uint16_t expected = ntohs(static_cast<std::uint16_t>(telnet->s_port));
    Endpoint endpoint;
    // The 5000 must lose here: a service name counts as a port in the text, just as digits do.
    ASSERT_EQ(select_endpoint("127.0.0.1:telnet", 5000, "", endpoint), 0);
    EXPECT_EQ(endpoint.port, expected);
}

}  // namespace
}  // namespace varnel::protocol
