// Keys, hot keys and the session pop-ups against a scripted loopback server: what goes on the
// wire, what waits in the queue while a pop-up is open, and how each pop-up ends.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/error_slot.h"
#include "platform/memory_console.h"
#include "protocol/connection.h"
#include "protocol/session.h"
#include "protocol/wire.h"
#include "support/driver_fixture.h"
#include "support/key_events.h"
#include "support/sent_packets.h"
#include "support/loopback_server.h"

namespace varnel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::KeyEvent;
using namespace keys;

constexpr std::uint32_t MAIN = 7;
constexpr std::uint32_t LOGGER = 3;
constexpr std::uint32_t FIRST_SEQUENCE = 100;
const std::string SESSION_TITLE = "SRV: MAIN (Active) - not private";

// LOGGER then MAIN, as big-endian ids with their names.
const Bytes TWO_SCREENS = [] {
    Bytes bytes = big_endian(LOGGER);
    for (char c : std::string("LOGGER")) bytes.push_back(std::uint8_t(c));
    bytes.push_back(0);
    Bytes main = big_endian(MAIN);
    bytes.insert(bytes.end(), main.begin(), main.end());
    for (char c : std::string("MAIN")) bytes.push_back(std::uint8_t(c));
    bytes.push_back(0);
    return bytes;
}();

Bytes screen_update(std::uint32_t sequence, Bytes coded) {
    Bytes payload = big_endian(sequence);
    payload.push_back(0);
    payload.push_back(0);
    payload.insert(payload.end(), coded.begin(), coded.end());
    return payload;
}

// 2000 'A's on attribute 0x1F; and a delta that flips the first 'A' to 'B' and back.
const Bytes ALL_A = {28, 'A', 0xD0, 0x07, 28, 0x1F, 0xD0, 0x07};
const Bytes FLIP_FIRST = {'A' ^ 'B', 28, 0, 0x9F, 0x0F};

Sent start(std::uint32_t id) { return {protocol::SCREEN_START, id, {}}; }
Sent stop(std::uint32_t id) { return {protocol::SCREEN_STOP, id, {}}; }
Sent activate(std::uint32_t id) { return {protocol::SCREEN_ACTIVATE, id, {}}; }
Sent ack(std::uint32_t sequence) { return {protocol::SCREEN_ACK, MAIN, big_endian(sequence)}; }
Sent key_code(std::uint32_t id, std::uint16_t code) {
    return {protocol::KEY, id, {std::uint8_t(code >> 8), std::uint8_t(code)}};
}

KeyEvent alt_function_key(int number) { return function_key(number, platform::LEFT_ALT_PRESSED); }

class PopupTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The login, then a full image for the first start only: later starts get no answer, so
        // whatever the screen shows afterwards the client painted by itself.
        peer.send_packet(protocol::AUTH_CHALLENGE, 0, {1, 2, 3, 4});
        peer.send_packet(protocol::SERVER_INFO, 0, {'S', 'R', 'V', 0});
        peer.send_packet(protocol::AUTH_ACCEPTED);
        peer.send_packet(protocol::SCREEN_LIST, MAIN, TWO_SCREENS);
        peer.when_received(protocol::SCREEN_START, [this](LoopbackServer& p, const RecordedPacket& s) {
            if (first_start_answered.exchange(true)) return;
            p.send_packet(protocol::SCREEN_FULL, s.parameter, screen_update(FIRST_SEQUENCE, ALL_A));
        });
    }

    void TearDown() override {
        if (driver.joinable()) peer.reset();
        DriverTest::TearDown();
    }

    // Starts the session and waits until the first image is painted and acknowledged.
    void start_session() {
        start_driver(peer);
        ASSERT_TRUE(peer.wait_for_packets(3));  // login response, start, acknowledgement
        ASSERT_TRUE(eventually([&] { return screen->title() == session_title(); }));
    }

    std::string session_title() const { return (settings.sync_flag ? "(S) " : "") + SESSION_TITLE; }

    int finish_session() { return finish_driver(peer); }

    // Everything the client sent after its login response.
    std::vector<Sent> sent_after_login() const {
        std::vector<Sent> sent;
        for (const auto& packet : peer.packets()) {
            if (packet.type != protocol::AUTH_RESPONSE) sent.push_back({packet.type, packet.parameter, packet.payload});
        }
        return sent;
    }

    void expect_connection_end_closes(KeyEvent opens) {
        start_session();
        screen->push_key(opens);
        ASSERT_TRUE(popup_shown());
        peer.close();
        EXPECT_EQ(finish_session(), 0);
        ASSERT_TRUE(peer.wait_for_client_end());
        EXPECT_EQ(sent_after_login(), (std::vector<Sent>{start(MAIN), ack(FIRST_SEQUENCE)}));
        EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
    }

    bool popup_shown() {
        return eventually([&] { return screen->title() == "Varnel"; });
    }

    std::atomic<bool> first_start_answered{false};
    LoopbackServer peer;
};

TEST_F(PopupTest, TypedKeysAndHotKeysReachTheServerInOrder) {
    start_session();
    const KeyEvent keys[] = {
        key('L', 'l'),
        key('S', 's'),
        ENTER,
        key(platform::VK_ADD, '+'),                           // next: LOGGER
        key('Q', 'q'),                                        // typed into LOGGER
        alt_function_key(5),                                  // activate LOGGER
        key(platform::VK_SUBTRACT, '-'),                      // previous: MAIN
        alt_function_key(6),                                  // sync on
        alt_function_key(4),                                  // next in sync mode
        key(platform::VK_ADD, '+', platform::NUMLOCK_ON),     // with NumLock on a character
    };
    for (const KeyEvent& k : keys) screen->push_key(k);
    const std::vector<Sent> expected = {
        start(MAIN), ack(FIRST_SEQUENCE),
        key_code(MAIN, 0x6C00), key_code(MAIN, 0x7300), key_code(MAIN, 0x0D00),
        stop(MAIN), start(LOGGER),
        key_code(LOGGER, 0x7100),
        activate(LOGGER),
        stop(LOGGER), start(MAIN),
        activate(MAIN), stop(MAIN), start(MAIN),
        stop(MAIN), start(LOGGER), activate(LOGGER),
        key_code(LOGGER, 0x2B00),
    };
    ASSERT_TRUE(peer.wait_for_packets(expected.size() + 1));
    peer.close();
    EXPECT_EQ(finish_session(), 0);
    EXPECT_EQ(sent_after_login(), expected);
}

// The receiver blocks once the queue is full, so a flood loses nothing; it is all served, in
// order, once the menu has closed and the loop dispatches again.
TEST_F(PopupTest, AFloodWhileTheMenuIsOpenIsServedInOrderAfterwards) {
    constexpr std::uint32_t FLOOD = 40;  // twice what the queue holds
    start_session();
    screen->push_key(alt_function_key(1));
    ASSERT_TRUE(popup_shown());
    // The pop-up sets its title before it draws the frame, so wait for the frame as well.
    EXPECT_TRUE(eventually([&] { return screen->row_bytes(7).substr(20, 20) == "\xBA  Choose a screen  "; }))
        << screen->row_bytes(7);

    for (std::uint32_t i = 1; i <= FLOOD; ++i) {
        peer.send_packet(protocol::SCREEN_DELTA, MAIN, screen_update(FIRST_SEQUENCE + i, FLIP_FIRST));
    }
    ASSERT_TRUE(peer.wait_until_played());
    EXPECT_EQ(sent_after_login(), (std::vector<Sent>{start(MAIN), ack(FIRST_SEQUENCE)})) << "dispatched under the menu";

    screen->push_key(ESCAPE);
    std::vector<Sent> expected = {start(MAIN), ack(FIRST_SEQUENCE), stop(MAIN), start(MAIN)};
    for (std::uint32_t i = 1; i <= FLOOD; ++i) expected.push_back(ack(FIRST_SEQUENCE + i));
    ASSERT_TRUE(peer.wait_for_packets(expected.size() + 1));
    peer.close();
    EXPECT_EQ(finish_session(), 0);
    EXPECT_EQ(sent_after_login(), expected);
    EXPECT_EQ(screen->row_text(0), std::string(80, 'A'));  // an even number of flips
    EXPECT_EQ(screen->title(), SESSION_TITLE);
}

// The connection ending under a pop-up closes it without an answer, and the session ends.
TEST_F(PopupTest, TheConnectionEndingClosesTheScreenMenu) { expect_connection_end_closes(alt_function_key(1)); }

TEST_F(PopupTest, TheConnectionEndingClosesTheExitDialog) {
    expect_connection_end_closes(key(platform::VK_DIVIDE, '/'));
}

TEST_F(PopupTest, YesInTheExitDialogEndsTheSession) {
    start_session();
    screen->push_key(alt_function_key(2));
    screen->push_key(ENTER);
    EXPECT_EQ(finish_session(), 0);
    ASSERT_TRUE(peer.wait_for_client_end());
    EXPECT_EQ(sent_after_login(), (std::vector<Sent>{start(MAIN), ack(FIRST_SEQUENCE)}));
    EXPECT_EQ(box_texts, (std::vector<std::string>{""}));
}

// No restarts the current screen; with no update coming the client paints its last image again.
TEST_F(PopupTest, NoInTheExitDialogGoesOnAndRepaintsTheScreen) {
    start_session();
    screen->push_key(alt_function_key(2));
    ASSERT_TRUE(popup_shown());
    // The title comes before the frame, as in the menu above: wait for the frame's divider.
    EXPECT_TRUE(eventually([&] { return screen->row_bytes(8).substr(25, 30) == "\xCC" + std::string(28, '\xCD') + "\xB9"; }))
        << screen->row_bytes(8);
    screen->push_key(key('N', 'n'));
    screen->push_key(ENTER);
    ASSERT_TRUE(peer.wait_for_packets(5));
    EXPECT_TRUE(eventually([&] { return screen->title() == SESSION_TITLE; }));
    // The title and the repaint come from the session loop one after the other: wait for both.
    EXPECT_TRUE(eventually([&] { return screen->row_text(8) == std::string(80, 'A'); })) << screen->row_text(8);
    screen->push_key(key('Z', 'z'));  // the loop reads the console again
    ASSERT_TRUE(peer.wait_for_packets(6));
    peer.close();
    EXPECT_EQ(finish_session(), 0);
    EXPECT_EQ(sent_after_login(), (std::vector<Sent>{start(MAIN), ack(FIRST_SEQUENCE), stop(MAIN), start(MAIN),
                                                     key_code(MAIN, 0x7A00)}));
}

// Enter in the menu picks the highlighted screen, the first; in sync mode it is also activated.
TEST_F(PopupTest, EnterInTheMenuPicksTheHighlightedScreen) {
    settings.sync_flag = 1;
    start_session();
    screen->push_key(key(platform::VK_MULTIPLY, '*'));
    screen->push_key(ENTER);
    const std::vector<Sent> expected = {start(MAIN), ack(FIRST_SEQUENCE), stop(MAIN), start(LOGGER), activate(LOGGER)};
    ASSERT_TRUE(peer.wait_for_packets(expected.size() + 1));
    peer.close();
    EXPECT_EQ(finish_session(), 0);
    EXPECT_EQ(sent_after_login(), expected);
}

}  // namespace
}  // namespace varnel::test
