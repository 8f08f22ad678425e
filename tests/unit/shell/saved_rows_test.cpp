// Saved servers in the browser's list: one row a server, whether SLP finds it too or not.
#include "shell/saved_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace varnel::shell {
namespace {

// Each test here runs one whole discovery pass with saved servers mixed into a scripted SLP
// answer, then reads the result back from the discovery state. Text becomes SavedServers,
// with_saved_servers wraps the scripted lookup, and run_discovery_pass fills both the sorted names
// and the directory looked up by name. A row shown to the user must lead back to its saved entry
// through saved_server_of_row.
SavedServers saved_servers(const char* text) {
    SavedServers saved;
    std::string error;
    EXPECT_TRUE(parse_saved_servers(text, "config", saved, error)) << error;
    return saved;
}

TEST(SavedRows, ASavedServerThatSlpFindsIsOneRowReachedTheSavedWay) {
    const SavedServers saved = saved_servers(
        "Host alpha\n  HostName 10.0.0.9\n"
        "Host *\n  Relay gate:2035\n"
        "Host beta\n  HostName 10.0.0.2\n  Port 2034\n");
    const std::string alpha_announced = "service:x://10.0.0.1:2034;ALPHA";   // the same name
    const std::string beta_announced = "service:x://10.0.0.2:2034;console";  // the same address
    const std::string gamma_announced = "service:x://10.0.0.3:2034;gamma";   // not saved
    const discovery::ServiceLookup slp = [&](platform::Waitable&, const discovery::LookupResults& results) {
        // The loop copies each string because data() on a const std::string gives no writable
        // buffer.
        for (std::string query : {alpha_announced, beta_announced, gamma_announced}) results.found(query.data());
        results.offers_tls(alpha_announced);
        results.offers_tls(gamma_announced);
    };
    discovery::DiscoveryState state;
    discovery::run_discovery_pass(state, with_saved_servers(slp, saved), nullptr);

    std::vector<std::string> names(state.server_names.begin(), state.server_names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ALPHA (SAVED)", "BETA (SAVED)", "GAMMA"}));
    const auto record = [&](const char* name) {
        return static_cast<const discovery::ServerRecord*>(state.directory->find(state.directory->impl, name));
    };
    // ASSERT stops the test here, as the next lines dereference the record.
    ASSERT_NE(record("ALPHA (SAVED)"), nullptr);
    EXPECT_STREQ(record("ALPHA (SAVED)")->address, "10.0.0.9") << "the saved address, not the announced one";
    EXPECT_TRUE(record("ALPHA (SAVED)")->offers_tls) << "the announcement's TLS mark goes to the saved row";
    EXPECT_FALSE(record("BETA (SAVED)")->offers_tls);
    EXPECT_TRUE(record("GAMMA")->offers_tls);

    ASSERT_NE(saved_server_of_row(saved, "ALPHA (SAVED)"), nullptr);
    EXPECT_EQ(saved_server_of_row(saved, "ALPHA (SAVED)")->name, "alpha") << "chosen, the row connects as saved";
    EXPECT_EQ(saved_server_of_row(saved, "GAMMA"), nullptr);
}

}  // namespace
}  // namespace varnel::shell
