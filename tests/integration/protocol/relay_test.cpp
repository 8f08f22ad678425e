// The relay exchange against a loopback relay: the PROXY_CONNECT bytes, the relay's answers,
// its silences, and a host text too long for one packet.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/hex_bytes.h"
#include "platform/error_slot.h"
#include "protocol/connection.h"
#include "protocol/message_queue.h"
#include "protocol/senders.h"
#include "protocol/session.h"
#include "protocol/wire.h"
#include "support/loopback_server.h"
#include "support/session_fixture.h"

namespace varnel::test {
namespace {


using Bytes = std::vector<std::uint8_t>;

// A whole packet with its header, so it can go out through send_bytes as well as in a relay's
// script.
const Bytes FORWARDED_CHALLENGE = packet_bytes(protocol::AUTH_CHALLENGE, 0, Bytes{1, 2, 3, 4});

class RelayTest : public ConnectedSessionTest {
protected:
    // A fresh session through a fresh relay for each case.
    LoopbackRelay& connect_through(LoopbackRelay::Answer answer,
                                   std::vector<Bytes> script = {}) {
        // The old session is closed before its relay is replaced below. That replacement destroys
        // the previous relay, so a reference from an earlier call is no longer valid after this
        // one.
        protocol::session_close();
        protocol::session_release();
        platform::clear_error();
        relay = std::make_unique<LoopbackRelay>(answer, std::move(script));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(open_session_to(relay->port()));
        return *relay;
    }

    std::unique_ptr<LoopbackRelay> relay;
};

struct TargetCase {
    const char* server_text;
    std::uint16_t caller_port;
    int spx_flag;
    const char* expected_bytes;
};

TEST_F(RelayTest, NamesTheTargetInExactlyTheseBytesAndLeavesTheAnswerQueued) {
    // In "00 04 00 08 00 00 F2 07 73 72 76 00" the payload length 4 and the type 8 come high byte
    // first. The SPX flag and the port come low byte first: F2 07 is 0x07F2, or 2034. The payload
    // is the host with its NUL. A port in the text wins over the caller's port, and 0 from both
    // gives the default for the transport.
    const TargetCase cases[] = {
        {"srv", 0, 0, "00 04 00 08 00 00 F2 07 73 72 76 00"},       // TCP default 2034
        {"srv", 0, 1, "00 04 00 08 01 00 A0 41 73 72 76 00"},       // SPX default 16800
        {"srv:5000", 0, 1, "00 04 00 08 01 00 88 13 73 72 76 00"},  // the text's port
        {"srv", 5000, 0, "00 04 00 08 00 00 88 13 73 72 76 00"},    // the caller's port
        {"srv:2040", 5000, 0, "00 04 00 08 00 00 F8 07 73 72 76 00"},  // text beats caller
        {"srv:0", 5000, 0, "00 04 00 08 00 00 F2 07 73 72 76 00"},  // 0 means the default
        {"a:b:1", 0, 0, "00 04 00 08 00 00 01 00 61 3A 62 00"},     // host up to the last colon
    };
    for (const TargetCase& test_case : cases) {
        const std::string what = std::string(test_case.server_text) + " from port " +
                                 std::to_string(test_case.caller_port) +
                                 (test_case.spx_flag ? " over SPX" : " over TCP");
        LoopbackRelay& peer =
            connect_through(LoopbackRelay::Answer::play_script, {FORWARDED_CHALLENGE});
        EXPECT_EQ(protocol::proxy_handshake(test_case.server_text, test_case.caller_port,
                                            test_case.spx_flag),
                  0)
            << what << ": " << platform::error_text();
        const auto proxy_connect = peer.proxy_connect();
        ASSERT_TRUE(proxy_connect.has_value()) << what;
        EXPECT_EQ(to_hex(proxy_connect->bytes), test_case.expected_bytes) << what;
        // The relay's answer is the login's first message; the exchange must not take it.
        const auto answer = protocol::queue_pop();
        ASSERT_TRUE(answer.has_value()) << what;
        EXPECT_EQ(answer->type, protocol::AUTH_CHALLENGE) << what;
    }
}

struct FailureCase {
    const char* name;
    LoopbackRelay::Answer answer;
    const char* error;
};

TEST_F(RelayTest, ARelayThatDoesNotConnectEndsWithItsOwnText) {
    const FailureCase cases[] = {
        {"closes after PROXY_CONNECT", LoopbackRelay::Answer::close_connection,
         "Proxy could not connect to srv:2034 (see the relay's log)"},
        {"resets after PROXY_CONNECT", LoopbackRelay::Answer::reset_connection,
         "Proxy could not connect to srv:2034 (see the relay's log)"},
    };
    for (const FailureCase& test_case : cases) {
        LoopbackRelay& peer = connect_through(test_case.answer);
        EXPECT_EQ(protocol::proxy_handshake("srv:2034", 0, 0), 1) << test_case.name;
        EXPECT_EQ(platform::error_text(), test_case.error) << test_case.name;
        // Shows that the request did reach the relay, so the failure belongs to the wait for its
        // answer and not to the greeting before it.
        EXPECT_TRUE(peer.proxy_connect().has_value()) << test_case.name;
    }
}

TEST_F(RelayTest, AFirstMessageOtherThanTheGreetingIsAProxyConnectFailure) {
    protocol::session_close();
    protocol::session_release();
    LoopbackServer not_a_relay;
    // A well-formed message of the wrong type: the exchange has to judge the first message by its
    // type and not merely by its arrival.
    not_a_relay.send_bytes(FORWARDED_CHALLENGE);
    ASSERT_TRUE(open_session_to(not_a_relay.port()));
    EXPECT_EQ(protocol::proxy_handshake("srv", 0, 0), 1);
    EXPECT_EQ(platform::error_text(), "Proxy connect failure");
    // Nothing was sent: the next packet the peer sees is the marker.
    protocol::send_screen_start(7);
    ASSERT_TRUE(not_a_relay.wait_for_packets(1));
    EXPECT_EQ(not_a_relay.packets().front().type, protocol::SCREEN_START);
}

// The receiver may end before the flag is cleared for PROXY_CONNECT; that end must still count.
TEST_F(RelayTest, ARelayThatClosesRightAfterItsGreetingCouldNotConnect) {
    protocol::session_close();
    protocol::session_release();
    LoopbackServer greets_and_goes;
    greets_and_goes.send_packet(protocol::PROXY_READY);
    greets_and_goes.close();
    ASSERT_TRUE(open_session_to(greets_and_goes.port()));
    // Fixes the order under test: the greeting is queued and the receiver has already ended before
    // the exchange begins, so no later event can report the end to it.
    ASSERT_TRUE(wait_for_receiver_end());
    EXPECT_EQ(protocol::proxy_handshake("srv", 0, 0), 1);
    // The text names port 2034 although the caller gave only "srv" and 0, so it shows the port
    // after the default has been filled in.
    EXPECT_EQ(platform::error_text(), "Proxy could not connect to srv:2034 (see the relay's log)");
}

TEST_F(RelayTest, ASilentRelayRunsIntoTheTimeLimitOfEitherWait) {
    protocol::set_reply_timeout_ms(100);

    protocol::session_close();
    protocol::session_release();
    // This peer stays open until the test returns, so the first wait ends by its time limit and
    // not by a closed connection.
    LoopbackServer never_greets;
    ASSERT_TRUE(open_session_to(never_greets.port()));
    EXPECT_EQ(protocol::proxy_handshake("srv", 0, 0), 1);
    EXPECT_EQ(platform::error_text(), "Proxy connect failure");

    // This relay does greet, so the exchange gets as far as sending its request, and the second
    // wait is the one that runs out. That is why the text differs from the one above.
    connect_through(LoopbackRelay::Answer::stay_silent);
    EXPECT_EQ(protocol::proxy_handshake("srv", 0, 0), 1);
    EXPECT_EQ(platform::error_text(), "Proxy connect timeout");
}

TEST_F(RelayTest, AHostTooLongForOnePacketIsRefusedUnsent) {
    LoopbackRelay& peer =
        connect_through(LoopbackRelay::Answer::play_script, {FORWARDED_CHALLENGE});
    const std::string longest(protocol::MAX_PAYLOAD_LENGTH - 1, 'h');  // fits with its NUL
    // One character more than longest makes MAX_PAYLOAD_LENGTH + 1 bytes with the NUL, the
    // smallest host that no longer fits.
    EXPECT_EQ(protocol::proxy_handshake(longest + "h", 0, 0), 1);
    EXPECT_EQ(platform::error_text(), "Proxy connect failure");
    protocol::send_screen_start(7);
    // The marker is the first packet the relay records, which shows that no part of the refused
    // request was sent before it.
    ASSERT_TRUE(peer.peer().wait_for_packets(1));
    EXPECT_EQ(peer.peer().packets().front().type, protocol::SCREEN_START);

    // From here on peer refers to a relay that no longer exists; only next may be used.
    LoopbackRelay& next =
        connect_through(LoopbackRelay::Answer::play_script, {FORWARDED_CHALLENGE});
    EXPECT_EQ(protocol::proxy_handshake(longest, 0, 0), 0) << platform::error_text();
    const auto proxy_connect = next.proxy_connect();
    ASSERT_TRUE(proxy_connect.has_value());
    // The payload fills the packet exactly: MAX_PAYLOAD_LENGTH - 1 characters and the NUL. The
    // flag and the port travel in the parameter and take no room from the host.
    EXPECT_EQ(proxy_connect->payload.size(), protocol::MAX_PAYLOAD_LENGTH);
}

}  // namespace
}  // namespace varnel::test
