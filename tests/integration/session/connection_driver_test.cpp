// The connection driver against a scripted loopback server: login, the screen list, painted and
// acknowledged updates, the ways a session ends, and the message box on every way out.
#include "session/connection_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_slot.h"
#include "platform/memory_console.h"
#include "protocol/connection.h"
#include "protocol/session.h"
#include "protocol/wire.h"
#include "session/loop_state.h"
#include "session/screen_list.h"
#include "support/driver_fixture.h"
#include "support/sent_packets.h"
#include "support/loopback_server.h"

namespace varnel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::Coord;

constexpr std::uint32_t MAIN = 7;
constexpr std::uint32_t LOGGER = 3;

// The server's records: big-endian id, name, NUL.
Bytes screen_records(std::initializer_list<std::pair<std::uint32_t, std::string>> screens) {
    Bytes bytes;
    for (const auto& [id, name] : screens) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(id >> shift));
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
    }
    return bytes;
}

const Bytes TWO_SCREENS = screen_records({{LOGGER, "LOGGER"}, {MAIN, "MAIN"}});

Bytes screen_update(std::uint32_t sequence, std::uint8_t column, std::uint8_t row, Bytes coded) {
    Bytes payload = {std::uint8_t(sequence >> 24), std::uint8_t(sequence >> 16),
                     std::uint8_t(sequence >> 8), std::uint8_t(sequence), column, row};
    payload.insert(payload.end(), coded.begin(), coded.end());
    return payload;
}

// 2000 'A's on attribute 0x1F, as two long runs.
const Bytes ALL_A = {28, 'A', 0xD0, 0x07, 28, 0x1F, 0xD0, 0x07};
// Turns the first 'A' into a 'B' and leaves the other 3999 bytes as they are.
const Bytes FIRST_A_TO_B = {'A' ^ 'B', 28, 0, 0x9F, 0x0F};

class ConnectionDriverTest : public DriverTest {
protected:
    // The login as the server plays it, ending with the first screen list.
    void script_login(LoopbackServer& peer, std::uint32_t active_id, const Bytes& records) {
        peer.send_packet(protocol::AUTH_CHALLENGE, 0, {1, 2, 3, 4});
        peer.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0, 'x', 0});
        peer.send_packet(protocol::AUTH_ACCEPTED);
        peer.send_packet(protocol::SCREEN_LIST, active_id, records);
    }

    int run_driver(LoopbackServer& peer, const std::string& server_text) {
        start_driver(server_text);
        return finish_driver(peer);
    }

    int run_driver(LoopbackServer& peer) {
        return run_driver(peer, "127.0.0.1:" + std::to_string(peer.port()));
    }

    // What the client sent, login response aside. Once the client's end has reached the peer,
    // everything sent before it has been recorded.
    static std::vector<Sent> sent_after_login(LoopbackServer& peer) {
        EXPECT_TRUE(peer.wait_for_client_end());
        std::vector<Sent> sent;
        for (const auto& packet : peer.packets()) {
            if (packet.type == protocol::AUTH_RESPONSE) continue;
            sent.push_back({packet.type, packet.parameter, packet.payload});
        }
        return sent;
    }
};

TEST_F(ConnectionDriverTest, ASessionPaintsAndAcknowledgesUntilTheServerCloses) {
    LoopbackServer peer;
    settings.sync_flag = 1;
    script_login(peer, MAIN, TWO_SCREENS);
    // The server answers the start with a full image and each acknowledgement with what follows.
    peer.when_received(protocol::SCREEN_START, [](LoopbackServer& p, const RecordedPacket& start) {
        p.send_packet(protocol::SCREEN_FULL, start.parameter, screen_update(100, 255, 255, ALL_A));
    });
    peer.when_received(protocol::SCREEN_ACK, [](LoopbackServer& p, const RecordedPacket& ack) {
        if (ack.payload == big_endian(100)) {
            p.send_packet(protocol::SCREEN_DELTA, MAIN, screen_update(101, 1, 0, FIRST_A_TO_B));
        } else {
            // After a release the next delta has no screen to go to and is not acknowledged.
            p.send_packet(protocol::SCREEN_RELEASED, MAIN);
            p.send_packet(protocol::SCREEN_DELTA, MAIN, screen_update(102, 2, 0, FIRST_A_TO_B));
            p.close();
        }
    });

    EXPECT_EQ(run_driver(peer), 0);

    EXPECT_EQ(sent_after_login(peer), (std::vector<Sent>{
                                          {protocol::SCREEN_START, MAIN, {}},
                                          {protocol::SCREEN_ACK, MAIN, big_endian(100)},
                                          {protocol::SCREEN_ACK, MAIN, big_endian(101)},
                                      }));
    EXPECT_EQ(screen->row_text(0), "B" + std::string(79, 'A'));
    EXPECT_EQ(screen->row_text(24), std::string(80, 'A'));
    EXPECT_EQ(screen->row_attributes(12), std::vector<std::uint16_t>(80, 0x1F));
    EXPECT_EQ(screen->cursor_position(), (Coord{1, 0}));
    EXPECT_TRUE(screen->cursor_info().visible);
    EXPECT_EQ(screen->title(), "(S) SRV: MAIN (Active) - not private");
    EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
    EXPECT_EQ(protocol::current_session(), nullptr);
    EXPECT_TRUE(session::screen_list().entries.empty());
}

struct EndCase {
    const char* name;
    std::function<void(LoopbackServer&)> after_start;  // what the server does once started
    std::vector<Sent> sent;
    const char* box_text;
};

// Each of these ends a session that began: the driver reports 0 and shows the box once.
TEST_F(ConnectionDriverTest, TheSessionEndsOnBadDataOrTheServersEnd) {
    const EndCase cases[] = {
        {"malformed screen list",
         [](LoopbackServer& p) { p.send_packet(protocol::SCREEN_LIST, MAIN, {0, 0, 0, 7, 'M', 0, 0, 0}); },
         {{protocol::SCREEN_START, MAIN, {}}, {protocol::SCREEN_STOP, MAIN, {}}},
         "Invalid data received"},
        {"full image of an unlisted screen",
         [](LoopbackServer& p) { p.send_packet(protocol::SCREEN_FULL, 99, screen_update(1, 0, 0, ALL_A)); },
         {{protocol::SCREEN_START, MAIN, {}}},
         "Invalid data received"},
        {"update one byte short",
         [](LoopbackServer& p) {
             p.send_packet(protocol::SCREEN_FULL, MAIN, screen_update(1, 0, 0, {28, 'A', 0x9F, 0x0F}));
         },
         {{protocol::SCREEN_START, MAIN, {}}},
         "Invalid data received"},
        {"server closes",
         [](LoopbackServer& p) { p.close(); },
         {{protocol::SCREEN_START, MAIN, {}}},
         ""},
        {"server resets",
         [](LoopbackServer& p) { p.reset(); },
         {{protocol::SCREEN_START, MAIN, {}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box_texts.clear();
        LoopbackServer peer;
        script_login(peer, MAIN, TWO_SCREENS);
        peer.when_received(protocol::SCREEN_START,
                           [&c](LoopbackServer& p, const RecordedPacket&) { c.after_start(p); });

        EXPECT_EQ(run_driver(peer), 0);

        EXPECT_EQ(box_texts, (std::vector<std::string>{c.box_text}));
        // The client closed its end itself, whoever ended the session.
        EXPECT_TRUE(peer.wait_for_client_end());
        if (std::string(c.name) != "server resets") {
            EXPECT_EQ(sent_after_login(peer), c.sent);
        }
        EXPECT_EQ(protocol::current_session(), nullptr);
    }
}

// A session that never began reports 1, with the failure shown once.
TEST_F(ConnectionDriverTest, ASessionThatNeverBeganReportsOneAndShowsWhy) {
    {
        SCOPED_TRACE("nobody listens");
        std::string server_text = "127.0.0.1:" + std::to_string(closed_loopback_port());
        EXPECT_EQ(session::connect_and_run({.server_text = server_text, .password = "secret"}, settings), 1);
        ASSERT_EQ(box_texts.size(), 1u);
        EXPECT_NE(box_texts[0], "");
        EXPECT_EQ(protocol::current_session(), nullptr);
    }
    {
        SCOPED_TRACE("password rejected");
        box_texts.clear();
        LoopbackServer peer;
        peer.send_packet(protocol::AUTH_CHALLENGE, 0, {1, 2, 3, 4});
        peer.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0});
        peer.send_packet(protocol::AUTH_REJECTED);
        EXPECT_EQ(run_driver(peer), 1);
        EXPECT_EQ(box_texts, (std::vector<std::string>{"Authentication failure"}));
        EXPECT_TRUE(peer.wait_for_client_end());
    }
    {
        SCOPED_TRACE("announced TLS, greeted in the clear");
        box_texts.clear();
        LoopbackServer peer;
        peer.send_packet(protocol::AUTH_CHALLENGE, 0, {1, 2, 3, 4});
        peer.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0});
        const std::string server_text = "127.0.0.1:" + std::to_string(peer.port());
        EXPECT_EQ(session::connect_and_run(
                      {.server_text = server_text, .password = "secret", .tls_announced = true}, settings),
                  1);
        EXPECT_EQ(box_texts, (std::vector<std::string>{"Server announced TLS but did not offer it"}));
        ASSERT_TRUE(peer.wait_for_client_end());
        EXPECT_TRUE(peer.packets().empty());  // not even an answer to the challenge
    }
    {
        SCOPED_TRACE("first screen list malformed");
        box_texts.clear();
        LoopbackServer peer;
        script_login(peer, MAIN, {0, 0, 0});
        EXPECT_EQ(run_driver(peer), 1);
        EXPECT_EQ(box_texts, (std::vector<std::string>{"Invalid data received"}));
        EXPECT_TRUE(sent_after_login(peer).empty());
        // The list the login created goes with the connection, though no session ran on it.
        EXPECT_TRUE(session::screen_list().entries.empty());
        EXPECT_EQ(protocol::current_session(), nullptr);
    }
}

// A peer that is no console server is named as such under "Authorization failure", in script
// mode's words; one that greets as a console server and then fails the login gets no such line.
TEST_F(ConnectionDriverTest, APeerThatIsNoConsoleServerIsNamedInTheBox) {
    const struct {
        const char* name;
        std::function<void(LoopbackServer&)> play;
        std::string detail;  // after "127.0.0.1:PORT"
    } cases[] = {
        {"an ssh banner", [](LoopbackServer& p) { p.send_bytes({'S', 'S', 'H', '-', '2', '.', '0', '\r', '\n'}); p.close(); },
         " is not a console server (it sent \"SSH-2.0\\x0d\\x0a\")"},
        {"closed unspoken", [](LoopbackServer& p) { p.close(); }, " is not a console server (it did not answer)"},
        {"a greeting, then the end", [](LoopbackServer& p) {
             p.send_packet(protocol::AUTH_CHALLENGE, 0, {1, 2, 3, 4});
             p.close();
         }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box_texts.clear();
        box_details.clear();
        LoopbackServer peer;
        c.play(peer);
        EXPECT_EQ(run_driver(peer), 1);
        EXPECT_EQ(box_texts, (std::vector<std::string>{"Authorization failure"}));
        const std::string detail = c.detail.empty() ? "" : "127.0.0.1:" + std::to_string(peer.port()) + c.detail;
        EXPECT_EQ(box_details, (std::vector<std::string>{detail}));
    }
}

// The message box after a failed connect stands on what was there before the "Connecting to"
// notice, with no edge of the notice left beside it.
TEST_F(ConnectionDriverTest, TheMessageBoxCoversWhatWasThereBeforeTheConnectingNotice) {
    constexpr int FIRST_ROW = 10, ROWS = 4;
    for (int row = FIRST_ROW; row < FIRST_ROW + ROWS; ++row) {
        platform::write_text(*screen, {0, row}, std::string(platform::SCREEN_COLUMNS, static_cast<char>('a' + row)));
        screen->fill_attribute({0, row}, static_cast<std::uint16_t>(0x10 + row), platform::SCREEN_COLUMNS);
    }
    const auto rows_now = [this] {
        std::vector<std::string> rows;
        for (int row = FIRST_ROW; row < FIRST_ROW + ROWS; ++row) {
            std::string attributes;
            for (std::uint16_t attribute : screen->row_attributes(row)) attributes += std::to_string(attribute) + ",";
            rows.push_back(screen->row_bytes(row) + "|" + attributes);
        }
        return rows;
    };
    const std::vector<std::string> before = rows_now();
    std::vector<std::string> under_the_box;
    settings.show_error_box = [&] {
        under_the_box = rows_now();
        platform::clear_error();
    };
    const std::string server_text = "127.0.0.1:" + std::to_string(closed_loopback_port());
    EXPECT_EQ(session::connect_and_run({.server_text = server_text, .password = "secret"}, settings), 1);
    EXPECT_EQ(under_the_box, before);
}

// A list that names no listed screen starts nothing; the next list starts the active screen.
TEST_F(ConnectionDriverTest, AListThatWatchesNothingWaitsForTheNext) {
    LoopbackServer peer;
    script_login(peer, 0, screen_records({{MAIN, "MAIN"}}));
    peer.send_packet(protocol::SCREEN_LIST, MAIN, TWO_SCREENS);
    peer.when_received(protocol::SCREEN_START,
                       [](LoopbackServer& p, const RecordedPacket&) { p.close(); });

    EXPECT_EQ(run_driver(peer), 0);

    EXPECT_EQ(sent_after_login(peer), (std::vector<Sent>{{protocol::SCREEN_START, MAIN, {}}}));
    EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
}

// A screen asked for by name is started instead of the active one; a name the server does not list
// starts the active one and is told once the login has passed.
TEST_F(ConnectionDriverTest, TheScreenAskedForByNameIsTheFirstWatched) {
    const struct {
        const char* asked;
        std::uint32_t started;
        std::vector<std::string> told;
    } cases[] = {
        {"LOGGER", LOGGER, {}},
        {"", MAIN, {}},
        {"logger", MAIN, {"logger"}},  // names match byte for byte, as a reconnect finds them
        {"GONE", MAIN, {"GONE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        std::vector<std::string> told;
        settings.tell_screen_missing = [&told](const std::string& name) { told.push_back(name); };
        request.screen_name = c.asked;
        box_texts.clear();
        LoopbackServer peer;
        script_login(peer, MAIN, TWO_SCREENS);
        peer.when_received(protocol::SCREEN_START, [](LoopbackServer& p, const RecordedPacket&) { p.close(); });

        EXPECT_EQ(run_driver(peer), 0);

        EXPECT_EQ(sent_after_login(peer), (std::vector<Sent>{{protocol::SCREEN_START, c.started, {}}}));
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
    }
}

// Messages that arrived before the server's end are all served before the session ends.
TEST_F(ConnectionDriverTest, QueuedUpdatesAreServedBeforeTheServersEnd) {
    LoopbackServer peer;
    script_login(peer, MAIN, TWO_SCREENS);
    peer.when_received(protocol::SCREEN_START, [](LoopbackServer& p, const RecordedPacket&) {
        p.send_packet(protocol::SCREEN_FULL, MAIN, screen_update(1, 0, 0, ALL_A));
        p.send_packet(protocol::SCREEN_DELTA, MAIN, screen_update(2, 0, 0, FIRST_A_TO_B));
        p.send_packet(protocol::SCREEN_DELTA, MAIN, screen_update(3, 0, 0, FIRST_A_TO_B));
        p.close();
    });

    EXPECT_EQ(run_driver(peer), 0);

    EXPECT_EQ(sent_after_login(peer), (std::vector<Sent>{
                                          {protocol::SCREEN_START, MAIN, {}},
                                          {protocol::SCREEN_ACK, MAIN, big_endian(1)},
                                          {protocol::SCREEN_ACK, MAIN, big_endian(2)},
                                          {protocol::SCREEN_ACK, MAIN, big_endian(3)},
                                      }));
    EXPECT_EQ(screen->row_text(0), std::string(80, 'A'));
}

// Console input is read while the loop owns the console; once a pop-up has taken it (wait count
// 2), the loop leaves input alone from its next wait on.
TEST_F(ConnectionDriverTest, ConsoleInputIsReadOnlyWhileTheLoopOwnsTheConsole) {
    LoopbackServer peer;
    script_login(peer, MAIN, TWO_SCREENS);
    for (int i = 0; i < 3; ++i) screen->push_key({.virtual_key = 'A', .ascii_char = 'a'});

    start_driver(peer);
    EXPECT_TRUE(eventually([&] { return screen->pending_input() == 0; }));

    ASSERT_TRUE(peer.wait_for_packets(2));  // the login response and the start
    session::loop_state().wait_count = session::WAIT_WITHOUT_CONSOLE;
    // The update wakes the loop; after its acknowledgement every wait leaves input out.
    peer.send_packet(protocol::SCREEN_FULL, MAIN, screen_update(1, 0, 0, ALL_A));
    // The login response, the start and the three keys typed before it, then the acknowledgement.
    ASSERT_TRUE(peer.wait_for_packets(6));
    screen->push_key({.virtual_key = 'B', .ascii_char = 'b'});
    peer.send_packet(protocol::SCREEN_RELEASED, MAIN);
    peer.close();

    EXPECT_EQ(finish_driver(peer), 0);
    EXPECT_EQ(screen->pending_input(), 1u);
    EXPECT_EQ(screen->row_text(0), std::string(80, ' '));  // not painted under the pop-up
}

TEST_F(ConnectionDriverTest, ASessionThroughARelayRunsLikeADirectOne) {
    LoopbackRelay relay(LoopbackRelay::Answer::play_script,
                        {packet_bytes(protocol::AUTH_CHALLENGE, 0, Bytes{1, 2, 3, 4}),
                         packet_bytes(protocol::SERVER_INFO, 0, Bytes{'S', 'R', 'V', 0})});
    LoopbackServer& peer = relay.peer();
    peer.when_received(protocol::AUTH_RESPONSE, [](LoopbackServer& p, const RecordedPacket&) {
        p.send_packet(protocol::AUTH_ACCEPTED);
        p.send_packet(protocol::SCREEN_LIST, MAIN, TWO_SCREENS);
    });
    peer.when_received(protocol::SCREEN_START, [](LoopbackServer& p, const RecordedPacket& start) {
        p.send_packet(protocol::SCREEN_FULL, start.parameter, screen_update(5, 0, 0, ALL_A));
        p.close();
    });
    request.relay_text = "127.0.0.1:" + std::to_string(relay.port());

    EXPECT_EQ(run_driver(peer, "server.example:2034"), 0);

    auto connect = relay.proxy_connect();
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
    EXPECT_EQ(screen->title(), "SRV: MAIN (Active) - not private");
    auto sent = sent_after_login(peer);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Sent{protocol::SCREEN_ACK, MAIN, big_endian(5)}));
}

// The server behind a relay is named by one port everywhere: in the request to the relay and in
// the name its key, or its clear, is recorded under.
TEST_F(ConnectionDriverTest, TheRelayAndTheKnownServersNameTheSameServerPort) {
    struct PortCase {
        const char* server_text;
        std::uint16_t caller_port;
        int spx_flag;
        std::uint16_t port;
    };
    const PortCase cases[] = {
        {"server.example", 0, 1, 16800},        // the default over SPX
        {"server.example", 0, 0, 2034},         // the default over TCP
        {"server.example", 5000, 1, 5000},      // the caller's port
        {"server.example:0", 5000, 1, 16800},   // a port written as 0 is the default, not the caller's
        {"server.example:2040", 5000, 1, 2040}, // the text's own
    };
    for (const PortCase& c : cases) {
        const std::string what = std::string(c.server_text) + " from port " + std::to_string(c.caller_port) +
                                 (c.spx_flag ? " over SPX" : " over TCP");
        LoopbackRelay relay(LoopbackRelay::Answer::play_script,
                            {packet_bytes(protocol::AUTH_CHALLENGE, 0, Bytes{1, 2, 3, 4}),
                             packet_bytes(protocol::SERVER_INFO, 0, Bytes{'S', 'R', 'V', 0})});
        LoopbackServer& peer = relay.peer();
        peer.when_received(protocol::AUTH_RESPONSE, [](LoopbackServer& p, const RecordedPacket&) {
            p.send_packet(protocol::AUTH_REJECTED);
            p.close();
        });
        std::vector<std::string> asked_about;
        settings.ask_about_plain = [&asked_about](const protocol::PlainQuestion& question) {
            asked_about.push_back(question.endpoint);
            return protocol::PlainAnswer::once;
        };
        request.relay_text = "127.0.0.1:" + std::to_string(relay.port());
        request.port = c.caller_port;
        request.spx_flag = c.spx_flag;

        run_driver(peer, c.server_text);

        const auto connect = relay.proxy_connect();
        ASSERT_TRUE(connect.has_value()) << what;
        ASSERT_GE(connect->bytes.size(), 8u) << what;
        const int asked_port = connect->bytes[6] | connect->bytes[7] << 8;  // low byte first
        EXPECT_EQ(asked_port, c.port) << what;
        EXPECT_EQ(asked_about, (std::vector<std::string>{"server.example:" + std::to_string(c.port)})) << what;
        box_texts.clear();
    }
}

// --- Connecting again after the link drops (--reconnect) ---------------------------------

// 2000 'B's on attribute 0x1F.
const Bytes ALL_B = {28, 'B', 0xD0, 0x07, 28, 0x1F, 0xD0, 0x07};
const Bytes MALFORMED_LIST = {0, 0, 0, 7, 'M', 0, 0, 0};

class ReconnectTest : public ConnectionDriverTest {
protected:
    void SetUp() override {
        ConnectionDriverTest::SetUp();
        settings.reconnect_flag = 1;
        settings.reconnect_delays = {20, 100};
    }

    // A first session on MAIN showing all 'A's, its link then cut, its server gone for good and
    // the client counting down to its next attempt. Returns the port to serve again.
    std::uint16_t run_first_session_and_cut(void (*cut)(LoopbackServer&)) {
        // Nothing an earlier session left on the console may pass for this one.
        platform::write_text(*screen, {0, 0}, std::string(80, ' '));
        screen->set_title("");
        auto first = std::make_unique<LoopbackServer>();
        const std::uint16_t port = first->port();
        script_login(*first, MAIN, TWO_SCREENS);
        first->when_received(protocol::SCREEN_START, [](LoopbackServer& p, const RecordedPacket& start) {
            p.send_packet(protocol::SCREEN_FULL, start.parameter, screen_update(1, 0, 0, ALL_A));
        });
        start_driver(*first);
        EXPECT_TRUE(eventually([&] { return screen->row_text(0) == std::string(80, 'A'); }));
        cut(*first);
        EXPECT_TRUE(link_down_shown());
        return port;
    }

    bool link_down_shown() {
        bool shown = eventually([&] { return screen->title().starts_with("SRV: MAIN - not private - link down"); });
        if (!shown) ADD_FAILURE() << "title: " << screen->title();
        return shown;
    }

    // A server at the same port that logs in like the first, lists `records` and answers each
    // start with all 'B's.
    static void serve_again(LoopbackServer& peer, std::uint32_t active_id, const Bytes& records) {
        // A fresh challenge, as a server that knows the password gives at every login.
        peer.send_packet(protocol::AUTH_CHALLENGE, 0, {5, 6, 7, 8});
        peer.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0, 'x', 0});
        peer.when_received(protocol::AUTH_RESPONSE, [active_id, records](LoopbackServer& p, const RecordedPacket&) {
            p.send_packet(protocol::AUTH_ACCEPTED);
            p.send_packet(protocol::SCREEN_LIST, active_id, records);
        });
        peer.when_received(protocol::SCREEN_START, [](LoopbackServer& p, const RecordedPacket& start) {
            p.send_packet(protocol::SCREEN_FULL, start.parameter, screen_update(1, 0, 0, ALL_B));
        });
    }
};

struct CutCase {
    const char* name;
    void (*cut)(LoopbackServer&);
};

const CutCase CUTS[] = {
    {"the server closes", [](LoopbackServer& p) { p.close(); }},
    {"the server resets", [](LoopbackServer& p) { p.reset(); }},
    {"the server closes mid-message", [](LoopbackServer& p) { p.close_mid_payload(); }},
};

// The new server lists the screens in another order with other ids and another active one: the
// screen watched before is found by its name. Keys typed while the link was down ring the bell
// once and never reach the server.
TEST_F(ReconnectTest, AfterACutTheSameScreenComesBackByName) {
    for (const CutCase& cut : CUTS) {
        SCOPED_TRACE(cut.name);
        box_texts.clear();
        const int bells_before = screen->bells();
        const std::uint16_t port = run_first_session_and_cut(cut.cut);
        screen->push_key({.virtual_key = 'X', .ascii_char = 'x'});
        screen->push_key({.virtual_key = 'Y', .ascii_char = 'y'});
        EXPECT_TRUE(eventually([&] { return screen->pending_input() == 0; }));
        EXPECT_EQ(screen->row_text(0), std::string(80, 'A')) << "the last screen stays in view";

        LoopbackServer second(port);
        serve_again(second, 30, screen_records({{9, "NEW"}, {30, "LOGGER"}, {70, "MAIN"}}));
        ASSERT_TRUE(eventually([&] { return screen->row_text(0) == std::string(80, 'B'); }));
        // The title follows the cells it belongs to, so it may come a moment after them.
        EXPECT_TRUE(eventually([&] { return screen->title() == "SRV: MAIN - not private"; })) << screen->title();
        EXPECT_EQ(screen->bells() - bells_before, 1);
        // A session that ends any other way than by its link ends as it always did.
        second.send_packet(protocol::SCREEN_LIST, 70, MALFORMED_LIST);

        EXPECT_EQ(finish_driver(second), 0);
        EXPECT_EQ(box_texts, (std::vector<std::string>{"Invalid data received"}));
        EXPECT_EQ(sent_after_login(second), (std::vector<Sent>{
                                                {protocol::SCREEN_START, 70, {}},
                                                {protocol::SCREEN_ACK, 70, big_endian(1)},
                                                {protocol::SCREEN_STOP, 70, {}},
                                            }));
    }
}

// The clear, chosen once at the first login, holds for the reconnects of that session: nobody
// is asked in the middle of an outage.
TEST_F(ReconnectTest, TheClearChosenOnceHoldsForTheReconnects) {
    int asked = 0;
    settings.ask_about_plain = [&asked](const protocol::PlainQuestion&) {
        ++asked;
        return protocol::PlainAnswer::once;
    };
    const std::uint16_t port = run_first_session_and_cut([](LoopbackServer& p) { p.close(); });
    LoopbackServer second(port);
    serve_again(second, MAIN, TWO_SCREENS);
    ASSERT_TRUE(eventually([&] { return screen->row_text(0) == std::string(80, 'B'); }));
    second.send_packet(protocol::SCREEN_LIST, MAIN, MALFORMED_LIST);
    EXPECT_EQ(finish_driver(second), 0);
    EXPECT_EQ(asked, 1);
}

// With the watched name gone, the server's active screen is started.
TEST_F(ReconnectTest, AScreenWhoseNameIsGoneGivesWayToTheActiveOne) {
    const std::uint16_t port = run_first_session_and_cut([](LoopbackServer& p) { p.close(); });
    LoopbackServer second(port);
    serve_again(second, 30, screen_records({{9, "NEW"}, {30, "LOGGER"}}));
    ASSERT_TRUE(eventually([&] { return screen->row_text(0) == std::string(80, 'B'); }));
    second.send_packet(protocol::SCREEN_LIST, 30, MALFORMED_LIST);
    EXPECT_EQ(finish_driver(second), 0);
    auto sent = sent_after_login(second);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), (Sent{protocol::SCREEN_START, 30, {}}));
}

// A server that takes the connection and never answers costs one attempt; the next one works.
TEST_F(ReconnectTest, AServerThatStopsAnsweringIsLeftForTheNextAttempt) {
    const std::uint16_t port = run_first_session_and_cut([](LoopbackServer& p) { p.close(); });
    // Short only now, so that a slow machine cannot fail the first login with it.
    protocol::set_reply_timeout_ms(300);
    {
        LoopbackServer silent(port);
        ASSERT_TRUE(silent.wait_for_client());
        EXPECT_TRUE(silent.wait_for_client_end());  // the login gave up on it
    }
    LoopbackServer third(port);
    serve_again(third, MAIN, TWO_SCREENS);
    ASSERT_TRUE(eventually([&] { return screen->row_text(0) == std::string(80, 'B'); }));
    third.send_packet(protocol::SCREEN_LIST, MAIN, MALFORMED_LIST);
    EXPECT_EQ(finish_driver(third), 0);
}

// A refused password is final: the box says so and no further attempt is made.
TEST_F(ReconnectTest, ARefusedPasswordEndsWithoutRetrying) {
    const std::uint16_t port = run_first_session_and_cut([](LoopbackServer& p) { p.reset(); });
    LoopbackServer second(port);
    second.send_packet(protocol::AUTH_CHALLENGE, 0, {5, 6, 7, 8});
    second.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0, 'x', 0});
    second.send_packet(protocol::AUTH_REJECTED);
    EXPECT_EQ(finish_driver(second), 0);
    EXPECT_EQ(box_texts, (std::vector<std::string>{"Authentication failure"}));
}

// Escape or the exit hot key while the client waits gives up: the session ends as it would have
// without the option, the last screen still in view until the box.
TEST_F(ReconnectTest, EscapeOrTheExitHotKeyWhileWaitingGivesUp) {
    const struct {
        const char* name;
        platform::KeyEvent key;
    } keys[] = {
        {"Escape", {.virtual_key = platform::VK_ESCAPE, .ascii_char = 0x1B}},
        {"Alt-F2", {.virtual_key = static_cast<std::uint16_t>(platform::VK_F1 + 1), .control_state = platform::LEFT_ALT_PRESSED}},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.name);
        box_texts.clear();
        run_first_session_and_cut([](LoopbackServer& p) { p.close(); });
        screen->push_key(key.key);
        ASSERT_EQ(driver_result.wait_for(std::chrono::milliseconds(PEER_BOUND_MS)), std::future_status::ready);
        driver.join();
        EXPECT_EQ(driver_result.get(), 0);
        EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
        EXPECT_EQ(screen->row_text(0), std::string(80, 'A'));
        EXPECT_EQ(protocol::current_session(), nullptr);
    }
}

// A server in the clear has no key to know it by, so a reconnect looks at its greeting: one
// that a server knowing the password has no reason to send is not answered, and no key reaches
// it, unless the user types the password again (here nobody is asked: the settings have no
// pop-up, as in a test harness).
TEST_F(ReconnectTest, AStandInsGreetingIsNotAnsweredAndNothingReachesIt) {
    struct GreetingCase {
        const char* name;
        Bytes challenge;
        Bytes server_info;
    };
    const GreetingCase cases[] = {
        {"a challenge of zeros", {0, 0, 0, 0}, {'S', 'R', 'V', 0, 'x', 0}},
        {"the challenge of the last login", {1, 2, 3, 4}, {'S', 'R', 'V', 0, 'x', 0}},
        {"another server name", {5, 6, 7, 8}, {'S', 'R', 'W', 0, 'x', 0}},
        {"another description", {5, 6, 7, 8}, {'S', 'R', 'V', 0, 'y', 0}},
    };
    for (const GreetingCase& c : cases) {
        SCOPED_TRACE(c.name);
        box_texts.clear();
        const std::uint16_t port = run_first_session_and_cut([](LoopbackServer& p) { p.close(); });
        LoopbackServer stand_in(port);
        stand_in.send_packet(protocol::AUTH_CHALLENGE, 0, c.challenge);
        stand_in.send_packet(protocol::SERVER_INFO, 0, c.server_info);
        screen->push_key({.virtual_key = 'X', .ascii_char = 'x'});
        EXPECT_EQ(finish_driver(stand_in), 0);
        EXPECT_EQ(box_texts, (std::vector<std::string>{"Server changed since the last login"}));
        EXPECT_TRUE(stand_in.packets().empty()) << "the stand-in got " << stand_in.packets().size() << " packets";
    }
}

// After a reconnect the old screen is stale: a key typed at it is not sent until the server's
// first full image has replaced it.
TEST_F(ReconnectTest, NoKeyIsSentBeforeTheFirstFullImage) {
    const std::uint16_t port = run_first_session_and_cut([](LoopbackServer& p) { p.close(); });
    LoopbackServer second(port);
    second.send_packet(protocol::AUTH_CHALLENGE, 0, {5, 6, 7, 8});
    second.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0, 'x', 0});
    second.when_received(protocol::AUTH_RESPONSE, [](LoopbackServer& p, const RecordedPacket&) {
        p.send_packet(protocol::AUTH_ACCEPTED);
        p.send_packet(protocol::SCREEN_LIST, MAIN, TWO_SCREENS);
    });
    ASSERT_TRUE(eventually([&] { return screen->title().find("screen not yet updated") != std::string::npos; }))
        << screen->title();
    screen->push_key({.virtual_key = 'X', .ascii_char = 'x'});
    EXPECT_TRUE(eventually([&] { return screen->pending_input() == 0; }));
    second.send_packet(protocol::SCREEN_FULL, MAIN, screen_update(1, 0, 0, ALL_B));
    ASSERT_TRUE(eventually([&] { return screen->row_text(0) == std::string(80, 'B'); }));
    screen->push_key({.virtual_key = 'Y', .ascii_char = 'y'});
    ASSERT_TRUE(eventually([&] {
        for (const auto& packet : second.packets()) {
            if (packet.type == protocol::KEY) return true;
        }
        return false;
    }));
    second.send_packet(protocol::SCREEN_LIST, MAIN, MALFORMED_LIST);
    EXPECT_EQ(finish_driver(second), 0);
    std::string typed;  // the character byte of each KEY
    for (const auto& packet : second.packets()) {
        if (packet.type == protocol::KEY && !packet.payload.empty()) typed += static_cast<char>(packet.payload[0]);
    }
    EXPECT_EQ(typed, "y");
}

}  // namespace
}  // namespace varnel::test
