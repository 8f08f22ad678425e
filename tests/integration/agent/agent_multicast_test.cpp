// varnel-agent as an SLP service agent on a link: the agents run in a neighbour namespace joined
// to the test's own by a veth pair, the client's discovery has no SLP configuration at all and
// finds them by multicast. Both namespaces are the test's own and hold no other interface, so
// nothing reaches the machine's network.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_client.h"
#include "discovery/server_browser.h"
#include "discovery/server_discovery.h"
#include "platform/console.h"
#include "platform/key_event.h"
#include "platform/memory_console.h"
#include "platform/slp/slp_config.h"
#include "platform/socket.h"
#include "support/netlink_config.h"
#include "support/neighbour_namespace.h"
#include "support/network_namespace.h"

namespace varnel::agent::test {
namespace {

// 10.213.0.0/24 on the veth pair: the client's end, then the agents' end with two addresses.
constexpr std::uint32_t CLIENT_ADDRESS = 0x0AD50001;
constexpr std::uint32_t AGENT_ADDRESS = 0x0AD50002;
constexpr std::uint32_t SECOND_AGENT_ADDRESS = 0x0AD50003;
constexpr std::uint32_t SLP_GROUP = 0xEFFFFFFD;  // 239.255.255.253

std::string dotted(std::uint32_t address) { return platform::format_ipv4_address(address); }

// The two namespaces, with the SLP group routed over the veth (as a default route would) rather
// than over lo, where the test's own namespace sends multicast otherwise.
struct Link {
    Link() : neighbour({"va", {CLIENT_ADDRESS}}, {"vb", {AGENT_ADDRESS, SECOND_AGENT_ADDRESS}}) {
        failure = neighbour.failure();
        if (failure.empty()) failure = varnel::test::add_route(SLP_GROUP, 32, "va", CLIENT_ADDRESS);
    }
    varnel::test::NeighbourNamespace neighbour;
    std::string failure;
};

std::vector<std::string> interfaces_here() {
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    for (struct if_nameindex* entry = list; entry && entry->if_index != 0; ++entry) names.push_back(entry->if_name);
    if_freenameindex(list);
    std::sort(names.begin(), names.end());
    return names;
}

// No SLP configuration at all: the configuration names a file that does not exist.
void forget_slp_configuration() {
    const auto missing = std::filesystem::temp_directory_path() /
                         ("varnel-no-slp-" + std::to_string(getpid())) / "slp.conf";
    setenv("OpenSLPConfig", missing.c_str(), 1);
}

struct Found {
    std::string name;
    std::string address;
    std::uint16_t port;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << found.name << " at " << found.address << ":" << found.port;
}

// An agent listening on an ephemeral port of the address, answering SLP on the SLP port.
std::unique_ptr<RunningAgent> start_agent(std::string name, std::uint32_t address,
                                          std::vector<std::string> interfaces = {}) {
    AgentConfig config = test_agent_config({shell_screen("Main", "exec sleep 600")});
    config.server_name = std::move(name);
    config.listen_address = address;
    config.slp = SlpEndpoint{address, platform::SLP_PORT, std::move(interfaces)};
    return std::make_unique<RunningAgent>(std::move(config));
}

// One discovery pass as the browser makes it, with the system's (missing) SLP configuration.
std::vector<Found> discover() {
    discovery::DiscoveryState state;
    discovery::run_discovery_pass(state, discovery::slp_service_lookup(), nullptr);
    std::vector<Found> found;
    for (const char* name : state.server_names) {
        const auto* record = static_cast<const discovery::ServerRecord*>(state.directory->find(state.directory->impl, name));
        if (record) found.push_back({name, record->address, record->port});
    }
    return found;
}

// The browser's list as the user first sees it: rows 9 and 10 when the browser first waits for
// a key; then Escape and Enter (Yes) leave it.
std::vector<std::string> browser_rows() {
    auto owned = std::make_unique<platform::MemoryConsole>();
    platform::MemoryConsole* screen = owned.get();
    platform::install_console(std::move(owned));
    std::vector<std::string> rows;
    std::deque<platform::KeyEvent> keys = {{.virtual_key = platform::VK_ESCAPE, .ascii_char = 27},
                                           {.virtual_key = platform::VK_RETURN, .ascii_char = 13}};
    screen->set_read_hook([&] {
        if (rows.empty()) rows = {screen->row_text(9), screen->row_text(10)};
        if (screen->pending_input() > 0) return;
        // Past the script: Escape again, so that a browser that asks more still ends.
        screen->push_key(keys.empty() ? platform::KeyEvent{.virtual_key = platform::VK_ESCAPE, .ascii_char = 27}
                                      : keys.front());
        if (!keys.empty()) keys.pop_front();
    });
    discovery::BrowserHooks hooks;
    hooks.clear_screen = [](std::uint16_t) {};
    hooks.draw_title_bar = [] {};
    hooks.connect = [](const std::string& host, std::optional<std::string_view>, std::uint16_t, bool) {
        ADD_FAILURE() << "the browser connected to " << host << " without being asked";
        return 1;
    };
    discovery::run_browser(nullptr, discovery::slp_service_lookup(), hooks);
    platform::install_console(nullptr);
    return rows;
}

bool contains(const std::string& row, const std::string& text) { return row.find(text) != std::string::npos; }

TEST(AgentMulticast, ABrowserWithNoSlpConfigurationFindsBothAgentsOfTheNeighbourNamespace) {
    varnel::test::run_in_own_network_namespace([] {
        Link link;
        ASSERT_EQ(link.failure, "");
        ASSERT_EQ(interfaces_here(), (std::vector<std::string>{"lo", "va"}))
            << "the test's namespace may reach nothing but the neighbour";
        forget_slp_configuration();

        // One agent joins the group on the interface that holds its address, the other on the
        // interface it is given.
        std::unique_ptr<RunningAgent> east, west;
        link.neighbour.run([&] {
            east = start_agent("East", AGENT_ADDRESS);
            west = start_agent("West", SECOND_AGENT_ADDRESS, {"vb"});
        });
        EXPECT_EQ(east->slp_group_interfaces(), std::vector<std::string>{"vb"});
        EXPECT_EQ(west->slp_group_interfaces(), std::vector<std::string>{"vb"});

        EXPECT_EQ(discover(), (std::vector<Found>{{"EAST", dotted(AGENT_ADDRESS), east->port()},
                                                  {"WEST", dotted(SECOND_AGENT_ADDRESS), west->port()}}));

        const std::vector<std::string> rows = browser_rows();
        ASSERT_EQ(rows.size(), 2u) << "the browser never waited for a key";
        EXPECT_TRUE(contains(rows[0], "EAST")) << rows[0];
        EXPECT_TRUE(contains(rows[1], "WEST")) << rows[1];
    });
}

TEST(AgentMulticast, AnAgentOnEveryAddressAnnouncesTheAddressTheRequestReached) {
    varnel::test::run_in_own_network_namespace([] {
        Link link;
        ASSERT_EQ(link.failure, "");
        forget_slp_configuration();
        std::unique_ptr<RunningAgent> agent;
        link.neighbour.run([&] {
            agent = start_agent("Any", 0);
        });
        // Every interface that is up and can multicast: the far namespace's lo and vb.
        EXPECT_EQ(agent->slp_group_interfaces(), (std::vector<std::string>{"lo", "vb"}));
        EXPECT_EQ(discover(), (std::vector<Found>{{"ANY", dotted(AGENT_ADDRESS), agent->port()}}));
    });
}

}  // namespace
}  // namespace varnel::agent::test
