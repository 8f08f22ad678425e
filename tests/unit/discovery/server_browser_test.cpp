// The browser driven by scripted keys, a fixed lookup and a fake connection: what it connects to and when it discovers.
#include "discovery/server_browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/key_event.h"
#include "protocol/known_servers.h"
#include "support/environment.h"
#include "support/key_events.h"
#include "support/memory_console_fixture.h"

namespace varnel::discovery {
namespace {

using platform::KeyEvent;

using namespace test::keys;

// Plays scripted key presses to the server browser and checks which connections it asks for, how
// many discovery passes it runs and what it shows. A test fills passes with the servers each pass
// finds, gives its keys to script() and then calls run(), which drives the browser until it ends.
// The read hook hands over one key per read, the lookup answers from passes, and the connect hook
// records into connects. Plain key scripts are rows of browser_cases, run by a single test; the
// other tests look at the screen through on_read.
std::vector<KeyEvent> keys(std::initializer_list<std::vector<KeyEvent>> parts) {
    std::vector<KeyEvent> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
// One-key lists, so that they can be joined by keys(). They must stand before LEAVE and STAY,
// which copy them at start-up in the order of definition.
const std::vector<KeyEvent> ENTER = {test::keys::ENTER};
const std::vector<KeyEvent> ESCAPE = {test::keys::ESCAPE};
const std::vector<KeyEvent> DOWN = {key(platform::VK_DOWN)};
const std::vector<KeyEvent> INSERT = {key(platform::VK_INSERT)};
// Escape on the list, then Yes in the exit question.
const std::vector<KeyEvent> LEAVE = keys({ESCAPE, ENTER});
// Escape on the list, then No: a new pass.
const std::vector<KeyEvent> STAY = keys({ESCAPE, DOWN, ENTER});

// One call of the connect hook. announced_tls has a default, so expected values may leave it out,
// and the comparison covers all four fields.
struct Connect {
    std::string host;
    std::string password;
    std::uint16_t port;
    bool announced_tls = false;
    bool operator==(const Connect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Connect& c) {
    return out << c.host << " / " << c.password << " / " << c.port << (c.announced_tls ? " / TLS" : "");
}

const std::vector<std::string> THREE_SERVERS = {"service:x://10.0.0.3:2034;zeta.corp",
                                                "service:x://10.0.0.1:0;Alpha", "service:x://10.0.0.2:99;mid"};

// Thrown from the read hook, so it comes up through run_browser and ends a browser that would
// otherwise wait for more keys.
struct ScriptExhausted : std::runtime_error {
    ScriptExhausted() : std::runtime_error("the browser read past the end of the key script") {}
};

// What a test sets and what the browser did are held side by side. connects and pass_count only
// grow, so a test that calls run more than once has to reset them between runs.
class ServerBrowserTest : public test::MemoryConsoleTest {
protected:
    // One key at a time, and only when the browser reads: a pass never sees the keys meant for
    // the list, and a browser that reads too far ends the test instead of looping.
    void script(std::vector<KeyEvent> keys) {
        // Replaces the whole queue, so keys left from an earlier script cannot leak into this one.
        pending_ = {keys.begin(), keys.end()};
        screen->set_read_hook([this] {
            if (on_read) on_read();
            // A key that is still waiting is read first; adding another would put two in front of
            // the browser at once.
            if (screen->pending_input() > 0) return;
            if (pending_.empty()) throw ScriptExhausted();
            screen->push_key(pending_.front());
            pending_.pop_front();
        });
    }

    // A null host opens the list. With a host the browser goes straight to the password and runs
    // no pass.
    void run(const char* host) {
        BrowserHooks hooks;
        hooks.clear_screen = [](std::uint16_t) {};
        hooks.draw_title_bar = [] {};
        hooks.connect = [this](const std::string& h, std::optional<std::string_view> password,
                               std::uint16_t port, bool announced_tls) {
            // The marker keeps a missing password apart from an empty one, which several cases
            // expect as "".
            connects.push_back({h, std::string(password.value_or("<none>")), port, announced_tls});
            // Runs once the call is recorded and before the browser gets the result, so what it
            // writes is there when the list returns.
            if (on_connect) on_connect();
            return connect_result;
        };
        const ServiceLookup lookup = [this](platform::Waitable&, const LookupResults& results) {
            // Pass n takes entry n, and later passes repeat the last: with two entries, counts 0,
            // 1 and 2 give entries 0, 1 and 1. With no entries at all a pass finds nothing.
            const std::vector<std::string>& queries =
                passes.empty() ? std::vector<std::string>{} : passes[std::min(pass_count, passes.size() - 1)];
            ++pass_count;
            // Taken by value because found gets a writable pointer; a change made through it must
            // not reach the text that the next pass repeats.
            for (std::string query : queries) results.found(query.data());
            // Reported after all servers of the pass have been found, in the same words, as the
            // query is what ties the offer to its server.
            for (const std::string& query : offering_tls) results.offers_tls(query);
        };
        run_browser(host, lookup, hooks);
        // Catches a browser that ended too early, just as ScriptExhausted catches one that reads
        // too far.
        EXPECT_TRUE(pending_.empty()) << pending_.size() << " keys left unread";
    }

    std::function<void()> on_read;  // runs before every read: a look at the screen as the browser waits
    std::function<void()> on_connect;  // runs as each session would: what it leaves behind
    std::vector<std::vector<std::string>> passes;  // the last one repeats
    std::vector<std::string> offering_tls;  // of the queries each pass finds, those that say they offer TLS
    std::size_t pass_count = 0;
    // Returned from each connect call: 0 in the cases with a session, 1 in those with a failed
    // attempt.
    int connect_result = 0;
    std::vector<Connect> connects;

private:
    std::deque<KeyEvent> pending_;
};

TEST_F(ServerBrowserTest, ListShowsTheServersSortedInTheBox) {
    passes = {THREE_SERVERS};
    std::vector<std::string> rows;
    on_read = [&] {
        // Only the first read counts, when the list has been drawn and no key has changed it yet.
        // Its entries start at row 9 of the screen.
        if (rows.empty()) {
            for (int row = 9; row <= 11; ++row) rows.push_back(screen->row_text(row));
        }
    };
    script(LEAVE);
    run(nullptr);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].find("ALPHA"), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find("MID"), std::string::npos) << rows[1];
    // The space after the name matters: zeta.corp is shown without its domain, and "ZETA.CORP"
    // would not match.
    EXPECT_NE(rows[2].find("ZETA "), std::string::npos) << rows[2];
}

// Each server's address and port sit at the right of its row; an empty pass says so and names
// the keys that lead on; the password box names the server it is for.
TEST_F(ServerBrowserTest, TheListShowsAddressesTheEmptyListItsKeysAndThePasswordItsServer) {
    // The second pass finds nothing, so F5 in the script leads to the empty list.
    passes = {THREE_SERVERS, {}};
    std::vector<std::vector<std::string>> screens;
    // The list, the password box and the empty list are on the screen at different moments, so a
    // picture is kept at each read.
    on_read = [&] {
        std::vector<std::string> rows;
        for (int row = 9; row <= 13; ++row) rows.push_back(screen->row_text(row));
        screens.push_back(rows);
    };
    // Down and Enter open the password box for MID, Escape closes it, F5 runs the empty pass and
    // LEAVE ends the browser.
    script(keys({DOWN, ENTER, ESCAPE, {function_key(5)}, LEAVE}));
    run(nullptr);
    auto shown = [&](const std::string& text) {
        return std::ranges::any_of(screens, [&](const std::vector<std::string>& rows) {
            return std::ranges::any_of(rows, [&](const std::string& row) { return row.find(text) != std::string::npos; });
        });
    };
    // The name at the left of the box's 36 cells, the address at the right.
    EXPECT_TRUE(shown("│ALPHA" + std::string(23, ' ') + "10.0.0.1║"));
    // 3 letters, 22 spaces and 11 characters of address fill the 36 cells. ALPHA above has no port
    // to show, so 5, 23 and 8 do the same.
    EXPECT_TRUE(shown("│MID" + std::string(22, ' ') + "10.0.0.2:99║"));
    EXPECT_TRUE(shown("╔═ MID ═"));  // the password box
    for (const char* line : {"│No servers found ", "│Insert      type a host ", "│F5, Ctrl-R  search again ",
                             "│Escape      leave "}) {
        EXPECT_TRUE(shown(line)) << line;
    }
}

// The input of one run and what must come of it. A null host means the list is used; the expected
// pass_count is 0 where a host is given. offering_tls stands last with a default, so rows that
// have nothing to do with TLS leave it out.
struct BrowserCase {
    const char* name;
    const char* host;
    std::vector<std::vector<std::string>> passes;
    std::vector<KeyEvent> keys;
    int connect_result;
    std::vector<Connect> connects;
    std::size_t pass_count;
    std::vector<std::string> offering_tls = {};
};

const BrowserCase browser_cases[] = {
    {"Enter connects to the chosen server's address and port, not its name", nullptr, {THREE_SERVERS},
     keys({DOWN, DOWN, ENTER, text("pw"), ENTER, LEAVE}), 0, {{"10.0.0.3", "pw", 2034}}, 1},
    {"a server announced without a port leaves the default to the driver", nullptr, {THREE_SERVERS},
     keys({ENTER, text("s3cret"), ENTER, LEAVE}), 0, {{"10.0.0.1", "s3cret", 0}}, 1},
    {"Escape on the password goes back to the list without connecting", nullptr, {THREE_SERVERS},
     keys({ENTER, text("pw"), ESCAPE, LEAVE}), 0, {}, 1},
    {"after a session the same list and selection return, with no new pass", nullptr, {THREE_SERVERS},
     keys({DOWN, ENTER, ENTER, ENTER, ENTER, LEAVE}), 0, {{"10.0.0.2", "", 99}, {"10.0.0.2", "", 99}}, 1},
    {"after a failed attempt the list returns likewise", nullptr, {THREE_SERVERS},
     keys({DOWN, ENTER, ENTER, ENTER, ENTER, LEAVE}), 1, {{"10.0.0.2", "", 99}, {"10.0.0.2", "", 99}}, 1},
    {"an attempt through Enter empties the type-ahead", nullptr, {THREE_SERVERS},
     keys({text("z"), ENTER, ESCAPE, text("a"), ENTER, ENTER, LEAVE}), 0, {{"10.0.0.1", "", 0}}, 1},
    {"declining the exit runs a new pass; the selection moves to the new last entry", nullptr,
     {THREE_SERVERS, {"service:x://10.0.0.9:7;beta"}}, keys({DOWN, DOWN, STAY, ENTER, ENTER, LEAVE}), 0,
     {{"10.0.0.9", "", 7}}, 2},
    {"Enter on an empty list asks nothing", nullptr, {{}}, keys({ENTER, LEAVE}), 0, {}, 1},
    {"F5 searches again without the exit question", nullptr, {{}, THREE_SERVERS},
     keys({{function_key(5)}, ENTER, text("pw"), ENTER, LEAVE}), 0, {{"10.0.0.1", "pw", 0}}, 2},
    {"Ctrl-R searches again, keeping the selection", nullptr, {THREE_SERVERS},
     keys({DOWN, {key('R', 0x12, platform::LEFT_CTRL_PRESSED)}, ENTER, ENTER, LEAVE}), 0, {{"10.0.0.2", "", 99}}, 2},
    {"Insert asks for a host and its password and connects with no port", nullptr, {{}},
     keys({INSERT, text("myhost:99"), ENTER, text("pw"), ENTER, LEAVE}), 0, {{"myhost:99", "pw", 0}}, 1},
    {"Escape on the host prompt goes back to the list", nullptr, {THREE_SERVERS},
     keys({INSERT, text("h"), ESCAPE, LEAVE}), 0, {}, 1},
    {"Escape on the password after a typed host connects to nothing", nullptr, {THREE_SERVERS},
     keys({INSERT, text("h"), ENTER, ESCAPE, LEAVE}), 0, {}, 1},
    {"a host alone asks only for the password and connects once", "given.host", {THREE_SERVERS},
     keys({text("pw"), ENTER}), 0, {{"given.host", "pw", 0}}, 0},
    {"a host alone: Escape on the password ends the browser", "given.host", {THREE_SERVERS}, ESCAPE, 0, {}, 0},
    {"a host alone: a failed attempt still ends the browser", "given.host", {THREE_SERVERS},
     keys({ENTER}), 1, {{"given.host", "", 0}}, 0},
    {"a server that offered TLS is handed back as one", nullptr, {THREE_SERVERS},
     keys({DOWN, ENTER, text("pw"), ENTER, LEAVE}), 0, {{"10.0.0.2", "pw", 99, true}}, 1, {THREE_SERVERS[2]}},
    {"the others are not", nullptr, {THREE_SERVERS},
     keys({ENTER, text("pw"), ENTER, LEAVE}), 0, {{"10.0.0.1", "pw", 0, false}}, 1, {THREE_SERVERS[2]}},
    {"a typed host is never taken for one that offered TLS", nullptr, {THREE_SERVERS},
     keys({INSERT, text("10.0.0.2:99"), ENTER, text("pw"), ENTER, LEAVE}), 0, {{"10.0.0.2:99", "pw", 0, false}}, 1,
     {THREE_SERVERS[2]}},
};

TEST_F(ServerBrowserTest, KeyScriptsConnectAndDiscoverAsExpected) {
    for (const BrowserCase& c : browser_cases) {
        SCOPED_TRACE(c.name);
        // One fixture serves all rows, so each input and each result is set anew before the run.
        passes = c.passes;
        offering_tls = c.offering_tls;
        pass_count = 0;
        connect_result = c.connect_result;
        connects.clear();
        script(c.keys);
        try {
            run(c.host);
        } catch (const ScriptExhausted& e) {
            // Recorded without leaving the loop, so the remaining rows still run and this row's
            // connections are still compared.
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(connects, c.connects);
        EXPECT_EQ(pass_count, c.pass_count);
    }
}

// The marks follow the address; a name too long to leave room for the address still keeps them.
TEST_F(ServerBrowserTest, RowsMarkServersThatOfferTlsAndServersWhoseKeyIsRemembered) {
    // The clock value in the name gives each run a folder of its own.
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() /
        ("varnel-browser-marks-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Both variables are set so that the known-servers file lies in the test's folder on either
    // kind of platform and the user's own file stays out of it. This must come before the path is
    // asked for.
    const test::ScopedEnvironment config_home("XDG_CONFIG_HOME", config.string());
    const test::ScopedEnvironment app_data("APPDATA", config.string());
    const std::filesystem::path known = protocol::known_servers_path();
    std::filesystem::create_directories(known.parent_path());
    std::ofstream(known) << "10.0.0.3:2034 SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM\n"
                         << "10.0.0.5:2034 SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM\n";
    const std::string private_server = "service:x://10.0.0.2:2034;private";
    const std::string known_server = "service:x://10.0.0.3:2034;known";
    const std::string long_name = "service:x://10.0.0.4:2034;averyveryverylongname";
    passes = {{"service:x://10.0.0.1:2034;plain", private_server, known_server, long_name,
               "service:x://10.0.0.5:2034;oldkey"}};
    offering_tls = {private_server, known_server, long_name};
    std::vector<std::string> rows;
    on_read = [&] {
        if (rows.empty()) {
            for (int row = 9; row <= 13; ++row) rows.push_back(screen->row_text(row));
        }
    };
    script(LEAVE);
    run(nullptr);
    // Removed before the checks, so a fatal failure below leaves no folder behind.
    std::filesystem::remove_all(config);

    // Sorted by name; 36 cells inside the box.
    ASSERT_EQ(rows.size(), 5u);
    // Each row fills 36 cells; for KNOWN these are 5 letters, 12 spaces, 13 for the address, 4 for
    // " TLS" and 2 for the key mark. The long name has 21 letters, and with 13 and 4 it would need
    // 38, so its address is dropped and the mark stays.
    const std::string inside[] = {
        "AVERYVERYVERYLONGNAME" + std::string(11, ' ') + " TLS",
        "KNOWN" + std::string(12, ' ') + "10.0.0.3:2034 TLS √",
        "OLDKEY" + std::string(15, ' ') + "10.0.0.5:2034 √",
        "PLAIN" + std::string(18, ' ') + "10.0.0.1:2034",
        "PRIVATE" + std::string(12, ' ') + "10.0.0.2:2034 TLS",
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Both borders are part of the text searched for, so a row that is a cell too wide or too
        // narrow does not match.
        EXPECT_NE(rows[i].find("│" + inside[i] + "║"), std::string::npos) << rows[i];
    }
}

// A key the user trusted during the session is marked as soon as the list comes back.
TEST_F(ServerBrowserTest, AKeyTrustedInASessionIsMarkedWhenTheListReturns) {
    const std::filesystem::path config =
        std::filesystem::temp_directory_path() /
        ("varnel-browser-trust-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const test::ScopedEnvironment config_home("XDG_CONFIG_HOME", config.string());
    const test::ScopedEnvironment app_data("APPDATA", config.string());
    const std::filesystem::path known = protocol::known_servers_path();
    std::filesystem::create_directories(known.parent_path());
    passes = {{"service:x://10.0.0.1:2034;plain"}};
    // Writes the entry while the session runs, as trusting a key would. The folder exists by then,
    // but the file does not, so the first drawing finds no key.
    on_connect = [&] {
        std::ofstream(known) << "10.0.0.1:2034 SHA256:1vdusR59d9W6pq+lB+neWwNJdN1Y9S3miK70pC54ddM\n";
    };
    std::vector<std::string> rows;
    // Kept at each read, since the test compares the row before the session with the same row
    // after it.
    on_read = [&] { rows.push_back(screen->row_text(9)); };
    script(keys({ENTER, text("pw"), ENTER, LEAVE}));
    run(nullptr);
    std::filesystem::remove_all(config);

    ASSERT_EQ(connects.size(), 1u);
    ASSERT_FALSE(rows.empty());
    // The first read comes before the session, so the mark must not be there yet.
    EXPECT_EQ(rows.front().find("√"), std::string::npos) << rows.front();
    // The read after the session: the list is back, Escape is about to leave it.
    EXPECT_NE(rows[rows.size() - 2].find("10.0.0.1:2034 √║"), std::string::npos) << rows[rows.size() - 2];
}

TEST_F(ServerBrowserTest, RepeatedEscapeLeavesTheListOnceAndDropsTheRest) {
    passes = {THREE_SERVERS};
    KeyEvent held = ESCAPE[0];
    // One event that stands for three presses, as a held key gives. The first leaves the list and
    // the other two have to be dropped, so that the Enter in the script answers the exit question
    // with Yes.
    held.repeat_count = 3;
    // A repetition handed on would reach the exit question as a No and start a second pass.
    script(keys({{held}, ENTER}));
    run(nullptr);
    EXPECT_EQ(pass_count, 1u);
}

}  // namespace
}  // namespace varnel::discovery
