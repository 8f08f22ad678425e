// Query strings cut into server records, and passes that fill, sort and stop.
#include "discovery/server_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/key_event.h"
#include "support/memory_console_fixture.h"

namespace varnel::discovery {
namespace {

// Checks how service query strings become server records, and how whole discovery passes use them.
// A table feeds parse_service_result directly; the later tests hand run_discovery_pass or
// collect_servers a scripted lookup, which reports query strings through results.found. The
// outcome is read back from DiscoveryState, whose name list, count and directory have to agree.
// One scripted lookup ends by itself and the other waits for its stop, so both ways out of a pass
// are covered.
struct ResultCase {
    const char* description;
    const char* query;
    bool parsed;
    const char* name;
    const char* address;
    std::uint16_t port;
};

// Expected names are in upper case, while addresses keep their spelling. The port row that
// overflows works out as 67570 - 65536 = 2034.
const ResultCase result_cases[] = {
    {"semicolon form, name cut at its first dot",
     "service:rconsole.novell://10.0.0.5:2034;srv1.example.com", true, "SRV1", "10.0.0.5", 2034},
    {"slash form gives the same parts", "service:rconsole.novell://10.0.0.5:2034/srv1.example",
     true, "SRV1", "10.0.0.5", 2034},
    {"a name that is an IPv4 address stays whole", "service:x://10.0.0.5:2034;10.0.0.5", true,
     "10.0.0.5", "10.0.0.5", 2034},
    {"the broadcast address stays whole", "service:x://h:1;255.255.255.255", true,
     "255.255.255.255", "h", 1},
    {"port keeps its low 16 bits", "service:x://h:67570;a", true, "A", "h", 2034},
    {"port without digits is 0", "service:x://h:abc;a", true, "A", "h", 0},
    {"port read like strtol: blanks and trailing text", "service:x://h: 42x;a", true, "A", "h", 42},
    {"empty name is kept", "service:x://h:5;", true, "", "h", 5},
    {"no address part: the announced name is the host", "srv1.corp:2034;srv1.corp", true, "SRV1",
     "srv1.corp", 2034},
    {"no port: port 0 for the default", "service:x://h;Srv2", true, "SRV2", "Srv2", 0},
    {"empty address after the slash falls back to the name", "service:x://:9;n", true, "N", "n", 9},
    {"neither separator", "justaname", false, nullptr, nullptr, 0},
    {"empty query string", "", false, nullptr, nullptr, 0},
};

TEST(ParseServiceResult, CutsQueryStringsIntoNameAddressAndPort) {
    for (const ResultCase& c : result_cases) {
        SCOPED_TRACE(c.description);
        // The copy supplies a writable buffer for the parser; the table's literals are const.
        std::string query = c.query;
        std::optional<ServiceResult> result = parse_service_result(query.data());
        ASSERT_EQ(result.has_value(), c.parsed);
        // Refused rows carry null expectations, so there is nothing to compare and no result to
        // dereference.
        if (!result) continue;
        EXPECT_STREQ(result->name.get(), c.name);
        // This compares pointers, not text: the record's name has to be the very buffer that the
        // result holds, so the two must be kept together.
        EXPECT_EQ(result->record->name, result->name.get());
        EXPECT_STREQ(result->record->address, c.address);
        EXPECT_EQ(result->record->port, c.port);
    }
}

// Builds a lookup that reports the queries in order and returns without looking at its stop. The
// lambda captures the vector by value, so it stays usable after this function's argument is gone.
ServiceLookup lookup_of(std::vector<std::string> queries) {
    return [queries](platform::Waitable&, const LookupResults& results) {
        // Each query is copied because the captured vector is const inside the lambda, and found
        // is given writable text.
        for (std::string query : queries) results.found(query.data());
    };
}

// Also checks that the separate count keeps step with the list. A mismatch is reported, yet the
// names are still returned for the caller's own comparison.
std::vector<std::string> names_of(const DiscoveryState& state) {
    EXPECT_EQ(state.server_count, state.server_names.size());
    return {state.server_names.begin(), state.server_names.end()};
}

// Alpha.one and alpha.two are both cut to ALPHA, so five queries leave three names. The query
// without separators is dropped and the ones after it still count.
TEST(DiscoveryPass, LaterResultReplacesEqualNameAndUnusableResultIsSkipped) {
    DiscoveryState state;
    run_discovery_pass(state,
                       lookup_of({"service:x://10.0.0.1:1;zeta", "service:x://10.0.0.2:2;Alpha.one",
                                  "garbage-without-separators", "service:x://10.0.0.3:3;_under",
                                  "service:x://10.0.0.4:4;alpha.two"}),
                       nullptr);
    // The underscore sorts before the letters, as it does against lower case: '_' is 95 and 'a' is
    // 97. Plain byte order of the upper-case names would put _UNDER last, since 'Z' is 90.
    EXPECT_EQ(names_of(state), (std::vector<std::string>{"_UNDER", "ALPHA", "ZETA"}));
    // The key is in lower case although the list shows ALPHA, so the directory has to find names
    // regardless of case.
    auto* alpha = static_cast<ServerRecord*>(
        state.directory->find(state.directory->impl, "alpha"));
    ASSERT_NE(alpha, nullptr);
    EXPECT_STREQ(alpha->address, "10.0.0.4");
    EXPECT_EQ(alpha->port, 4);
}

TEST(DiscoveryPass, EmptyPassAfterAFullOneLeavesNoNames) {
    DiscoveryState state;
    run_discovery_pass(state, lookup_of({"service:x://h:1;a", "service:x://h:1;b"}), nullptr);
    EXPECT_EQ(state.server_count, 2u);
    // The first round clears a filled state; the second starts from one that is already empty.
    for (int pass = 0; pass < 2; ++pass) {
        run_discovery_pass(state, lookup_of({}), nullptr);
        EXPECT_EQ(state.server_count, 0u);
        EXPECT_TRUE(state.server_names.empty());
    }
}

// Reports one server, then waits only for the stop: a lookup that would never end by itself.
void lookup_until_stopped(platform::Waitable& stop, const LookupResults& results) {
    std::string query = "service:x://h:1;found";
    results.found(query.data());
    platform::wait_any({&stop});
}

TEST(DiscoveryPass, CallerStopEndsTheLookupAndKeepsWhatWasFound) {
    DiscoveryState state;
    // The test never sets this event afterwards, so ending the waiting lookup depends on the state
    // it is constructed with.
    platform::Event stop(true);
    run_discovery_pass(state, lookup_until_stopped, &stop);
    // The stop may win before the thread reports; whatever was found is listed.
    EXPECT_LE(state.server_count, 1u);
}

class CollectServersTest : public test::MemoryConsoleTest {};

TEST_F(CollectServersTest, EscapeStopsAWaitingLookupAndTheNoticeIsErased) {
    platform::KeyEvent other{};
    other.virtual_key = 'A';
    platform::KeyEvent escape{};
    escape.virtual_key = 0x1B;
    screen->push_key(other);
    screen->push_key(escape);
    DiscoveryState state;
    collect_servers(state, lookup_until_stopped);
    EXPECT_LE(state.server_count, 1u);
    // Both keys must have been read. Had 'A' ended the wait, Escape would still be queued and the
    // count would be 1.
    EXPECT_EQ(screen->pending_input(), 0u);
    EXPECT_EQ(screen->row_text(10).find("Getting server list"), std::string::npos);
}

TEST_F(CollectServersTest, EndedLookupEndsThePassWithoutInput) {
    DiscoveryState state;
    // No key is queued, so the pass has to return because the lookup did. The names arrive as b, a
    // to show that they are sorted.
    collect_servers(state, lookup_of({"service:x://h:1;b", "service:x://h:1;a"}));
    EXPECT_EQ(names_of(state), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace varnel::discovery
